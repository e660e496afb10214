/*
 * Runs a group action as a blocking runtime job. The worker owns the permit and the job by value
 * and releases the permit right after the action returns, before the coroutine resumes with the
 * result.
 */
#include "net/group_job.h"

#include <utility>

#include "identity/group_action.h"

namespace pt::net {

boost::asio::awaitable<JobResult<Result<json::AnswerText>>> run_group_job(ServiceRuntime& runtime,
                                                                            Permit permit, GroupJob job) {
  auto worker = [permit = std::move(permit), job = std::move(job)]() mutable {
    Result<json::AnswerText> result = run_group_action(job.action, job.dir, job.thread, job.admin, job.input);
    permit.release();
    return result;
  };
  auto running = runtime.run_blocking(std::move(worker));
  co_return co_await std::move(running);
}

}  // namespace pt::net
