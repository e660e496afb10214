// Runs every registered vector file from the folder given as the first
// argument and prints "name: passed/total" per file; exits non-zero on any miss.
#include "runner.h"

#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>

namespace pt::mls_vectors {
namespace {

// Pairs the file's runner, which decides which cases count, with the check that judges each
// counted case.
struct Entry {
  FileRunner runner;
  CaseCheck check;
};

// A function-local static is built on first call, so Registrar objects built during static
// initialisation in other source files always find the map constructed. The map also keeps file
// names sorted, so main runs the files in name order.
std::map<std::string, Entry>& registry() {
  static std::map<std::string, Entry> files;
  return files;
}

// One case: its check, with a malformed vector counted as a miss.
bool run_case(std::string_view file, std::size_t index, const nlohmann::json& c,
              const CaseCheck& check) {
  // Empty until the case misses; it then holds either the check's error text or the text of an
  // exception.
  std::string miss;
  try {
    Status s = check(c);
    if (s) return true;
    miss = s.error().text();
  } catch (const std::exception& e) {
    miss = std::string("malformed vector: ") + e.what();
  }
  std::printf("  %.*s case %zu: %s\n", static_cast<int>(file.size()), file.data(), index,
              miss.c_str());
  return false;
}

Tally run_cases(std::string_view file, const nlohmann::json& vectors, const CaseCheck& check,
                bool suite_only) {
  Tally t;
  // A non-array file counts as one case run with none passed, so main reports it as 0/1 and the
  // run fails.
  if (!vectors.is_array()) {
    std::printf("  %.*s: not an array of cases\n", static_cast<int>(file.size()), file.data());
    t.total = 1;
    return t;
  }
  for (std::size_t i = 0; i < vectors.size(); ++i) {
    const nlohmann::json& c = vectors[i];
    // With suite_only set, any case whose cipher_suite is absent, not an unsigned number, or not 1
    // is dropped entirely: it adds to neither total nor skipped.
    if (suite_only && !(c.is_object() && c.contains("cipher_suite") &&
                        c["cipher_suite"].is_number_unsigned() && c["cipher_suite"] == 1)) {
      continue;
    }
    ++t.total;
    if (run_case(file, i, c, check)) ++t.passed;
  }
  return t;
}

}  // namespace

Tally run_suite_cases(std::string_view file, const nlohmann::json& vectors,
                      const CaseCheck& check) {
  return run_cases(file, vectors, check, true);
}

Tally run_all_cases(std::string_view file, const nlohmann::json& vectors,
                    const CaseCheck& check) {
  return run_cases(file, vectors, check, false);
}

Registrar::Registrar(std::string file, FileRunner runner, CaseCheck check) {
  // emplace leaves the map unchanged when the name is already registered, so a second registration
  // of the same file name is ignored.
  registry().emplace(std::move(file), Entry{runner, std::move(check)});
}

Bytes hex_field(const nlohmann::json& c, const char* name) {
  auto bytes = hex_decode(c.at(name).get<std::string>());
  if (!bytes) throw std::runtime_error(std::string("field ") + name + " is not hexadecimal");
  return *bytes;
}

Status expect_field(ByteView got, const nlohmann::json& c, const char* name) {
  // A missing or non-hex field throws from hex_field rather than returning an error; run_case
  // catches it and reports it as a malformed vector.
  if (to_bytes(got) != hex_field(c, name)) return Error::other(std::string(name) + " differs");
  return {};
}

Status expect(bool condition, std::string_view what) {
  if (!condition) return Error::other(std::string(what));
  return {};
}

}  // namespace pt::mls_vectors

int main(int argc, char** argv) {
  using namespace pt::mls_vectors;
  namespace fs = std::filesystem;
  // Exit status 2 marks a usage or setup error. Status 1 is kept for vectors that miss.
  if (argc != 2) {
    std::fprintf(stderr, "usage: mls_vectors <vectors folder>\n");
    return 2;
  }
  const fs::path folder = argv[1];
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) {
    std::fprintf(stderr, "mls_vectors: vectors folder not found: %s\n", argv[1]);
    return 2;
  }
  bool all_passed = true;
  for (const auto& [name, entry] : registry()) {
    std::ifstream in(folder / name, std::ios::binary);
    nlohmann::json vectors;
    bool readable = false;
    if (in) {
      // With exceptions disabled, parse returns a discarded value on bad JSON instead of throwing,
      // so an unreadable file becomes one reported miss and the other files still run.
      vectors = nlohmann::json::parse(in, nullptr, false);
      readable = !vectors.is_discarded();
    }
    if (!readable) {
      std::printf("%s: missing or not JSON\n", name.c_str());
      all_passed = false;
      continue;
    }
    const Tally t = entry.runner(name, vectors, entry.check);
    // The runners in this folder never set skipped, so for them the first form is always printed.
    if (t.skipped == 0) {
      std::printf("%s: %zu/%zu\n", name.c_str(), t.passed, t.total);
    } else {
      std::printf("%s: %zu/%zu (%zu skipped: pre-shared keys)\n", name.c_str(), t.passed,
                  t.total, t.skipped);
    }
    // A file in which nothing ran also fails the run. For example, a suite-only file with no cases
    // of suite 1 prints 0/0 and sets all_passed to false.
    if ((t.total == 0 && t.skipped == 0) || t.passed != t.total) all_passed = false;
  }
  std::printf("psk_secret.json: not run (the system uses no pre-shared keys)\n");
  return all_passed ? 0 : 1;
}
