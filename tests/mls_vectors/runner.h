// The interoperability vector runner. Each vector file has one check
// function, registered by name in its own source file:
//
//     Status check_case(const nlohmann::json& c) { ... }
//     PT_MLS_VECTOR_FILE("tree-math.json", run_all_cases, check_case);
//
// run_suite_cases counts only the cases of cipher suite 1; run_all_cases
// counts every case (files without a cipher suite). A case passes when its
// check returns success; a miss is printed with the check's text.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/bytes.h"
#include "common/result.h"

namespace pt::mls_vectors {

struct Tally {
  std::size_t passed = 0;
  std::size_t total = 0;    // cases run
  std::size_t skipped = 0;  // cases that need pre-shared keys, not run
};

using CaseCheck = std::function<Status(const nlohmann::json&)>;
using FileRunner = Tally (*)(std::string_view file, const nlohmann::json& vectors,
                             const CaseCheck& check);

Tally run_suite_cases(std::string_view file, const nlohmann::json& vectors,
                      const CaseCheck& check);
Tally run_all_cases(std::string_view file, const nlohmann::json& vectors,
                    const CaseCheck& check);

struct Registrar {
  Registrar(std::string file, FileRunner runner, CaseCheck check);
};

// Helpers for checks. A malformed vector field throws; the runner counts the
// case as a miss.
Bytes hex_field(const nlohmann::json& c, const char* name);
// Success when `got` equals the hex field `name` of `c`, else "<name> differs".
Status expect_field(ByteView got, const nlohmann::json& c, const char* name);
// Success when `condition` holds, else `what`.
Status expect(bool condition, std::string_view what);

}  // namespace pt::mls_vectors

#define PT_MLS_VECTOR_FILE(file, runner, check)                                   \
  static const ::pt::mls_vectors::Registrar PT_CONCAT(pt_vector_file_, __LINE__)( \
      file, runner, check)
