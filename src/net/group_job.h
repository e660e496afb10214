// A group action run as a blocking job of the service runtime that owns the
// worker permit: the permit comes back as soon as the action has returned,
// even when nobody waits for its answer any more (the task that started it
// was cancelled or its connection ended), and the action's changes stand.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/bytes.h"
#include "common/json_writer.h"
#include "common/result.h"
#include "net/service_runtime.h"

namespace pt::net {

struct GroupJob {
  std::string action;
  std::string dir;
  std::string thread;  // as given on the command line
  std::string admin;
  Bytes input;
};

boost::asio::awaitable<JobResult<Result<json::AnswerText>>> run_group_job(ServiceRuntime& runtime,
                                                                            Permit permit, GroupJob job);

}  // namespace pt::net
