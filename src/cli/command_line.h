// The program's command layer: picks the command by its words and its number
// of arguments and returns the exit status.
#pragma once

#include <span>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "common/json_writer.h"

namespace pt::cli {

inline constexpr int EXIT_SUCCESS_STATUS = 0;
inline constexpr int EXIT_FAILURE_STATUS = 1;
inline constexpr int EXIT_UNSUPPORTED_STATUS = 2;

// `arguments` is the raw argument list, the program name first.
int run_command_line(std::span<const std::string_view> arguments);

// Prints "unsupported experiment arguments" and a line feed on standard
// error; gives EXIT_UNSUPPORTED_STATUS.
int unsupported();

// Writes `line`, a command's answer with its line feed, to standard output
// and gives EXIT_SUCCESS_STATUS; when it cannot be written (standard output
// closed or full) reports the system's error instead and gives
// EXIT_FAILURE_STATUS, so a lost answer never reads as success.
int print_line(std::string_view line);
// print_line of the answer as one line of compact JSON.
int print_answer(const nlohmann::json& answer);
// The same for a group action's answer, printed as it stands.
int print_answer(const json::AnswerText& answer);

// Prints a command's failure text and a line feed on standard error; gives
// EXIT_FAILURE_STATUS.
int report_failure(std::string_view text);
// report_failure of the error's display text.
int report_failure(const Error& error);

}  // namespace pt::cli
