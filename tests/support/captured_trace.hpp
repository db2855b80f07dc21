#pragma once
// Records the trace events that a piece of code emits, at every level, so
// that a test can check the system's log texts. The process-wide trace
// output is installed once per process and never replaced, so this runs in
// a child process of its own; the child prints one line per event,
//     LEVEL target: message
// and the test looks for its lines in the child's output.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "support/subprocess.hpp"
#include "util/trace_filter.hpp"
#include "util/trace_format.hpp"
#include "util/trace_output.hpp"
#include "util/trace_writer.hpp"

namespace npu::testing {

// How run_traced prints each event: "LEVEL target: message", or the JSON
// line the trace writer wrote, spans included.
enum class EventForm { Message, Json };

// Runs `body` in a child with every event recorded; the events follow the
// body's own output. DUMP_SIM_TRACE is unset there, so that no device sets
// up a trace of its own.
inline ChildResult run_traced(const std::function<void()>& body, EnvChanges env = {},
                              EventForm form = EventForm::Message) {
  env.emplace_back("DUMP_SIM_TRACE", std::nullopt);
  return run_isolated(
      [&body, form] {
        char path[] = "/tmp/npu-captured-trace-XXXXXX";
        const int fd = mkstemp(path);
        if (fd < 0) std::abort();
        close(fd);
        auto writer = std::make_shared<trace::TraceWriter>(std::fopen(path, "w"));
        trace::Filter filter;
        if (!filter.add_directive("trace")) std::abort();
        if (!trace::install_output(std::move(filter), {trace::Layout::Json, false}, writer)) std::abort();
        {
          // Releasing the guard writes out every record and ends tracing.
          const trace::WriterGuard guard(std::move(writer));
          body();
        }
        std::ifstream in(path);
        for (std::string line; std::getline(in, line);) {
          if (form == EventForm::Json) {
            std::puts(line.c_str());
            continue;
          }
          const nlohmann::json event = nlohmann::json::parse(line);
          std::printf("%s %s: %s\n", event["level"].get<std::string>().c_str(),
                      event["target"].get<std::string>().c_str(),
                      event["fields"]["message"].get<std::string>().c_str());
        }
        std::remove(path);
      },
      env);
}

// How often `line` occurs as a whole line of `output`.
inline int count_lines(std::string_view output, std::string_view line) {
  int count = 0;
  std::size_t at = 0;
  while ((at = output.find(line, at)) != std::string_view::npos) {
    const bool starts = at == 0 || output[at - 1] == '\n';
    const std::size_t end = at + line.size();
    if (starts && (end == output.size() || output[end] == '\n')) ++count;
    at = end;
  }
  return count;
}

// The C layer's error events of each call that a traced body marks off by
// emitting INFO "call" under target "test" before it: per marker, in order,
// the text of each event from its message on (up to the next such event or
// marker, so a message of several lines stays whole).
inline std::vector<std::vector<std::string>> capi_errors_per_call(std::string_view output) {
  constexpr std::string_view MARKER = "INFO test: call\n";
  constexpr std::string_view CAPI_ERROR = "ERROR npu_sim::capi: ";
  std::vector<std::vector<std::string>> calls;
  for (std::size_t at = output.find(MARKER); at != std::string_view::npos;) {
    const std::size_t begin = at + MARKER.size();
    at = output.find(MARKER, begin);
    const std::string_view part =
        output.substr(begin, at == std::string_view::npos ? std::string_view::npos : at - begin);
    std::vector<std::string>& events = calls.emplace_back();
    for (std::size_t e = part.find(CAPI_ERROR); e != std::string_view::npos;) {
      const std::size_t text = e + CAPI_ERROR.size();
      e = part.find(CAPI_ERROR, text);
      events.emplace_back(part.substr(text, e == std::string_view::npos ? std::string_view::npos : e - text));
    }
  }
  return calls;
}

// Checks the C layer's errors of every marked call: exactly one event whose
// message starts with the expected text, or none where that text is empty.
// The last marker closes the last call.
inline void expect_capi_errors(std::string_view output, const std::vector<std::string>& expected) {
  const std::vector<std::vector<std::string>> calls = capi_errors_per_call(output);
  ASSERT_EQ(calls.size(), expected.size() + 1) << output;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(::testing::Message() << "call " << i);
    if (expected[i].empty()) {
      EXPECT_TRUE(calls[i].empty()) << output;
    } else {
      ASSERT_EQ(calls[i].size(), 1u) << output;
      EXPECT_TRUE(calls[i][0].starts_with(expected[i])) << expected[i] << "\n" << calls[i][0];
    }
  }
}

}  // namespace npu::testing
