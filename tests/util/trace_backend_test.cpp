// The tracing backend: directives, the filter behind every event, the two
// record layouts and the non-blocking writer. Whatever installs the
// process-wide output runs in a child process of its own.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/files.hpp"
#include "support/subprocess.hpp"
#include "support/temp_dir.hpp"
#include "util/trace.hpp"
#include "util/trace_filter.hpp"
#include "util/trace_format.hpp"
#include "util/trace_output.hpp"
#include "util/trace_writer.hpp"

namespace npu::trace {
namespace {

using npu::testing::lines_of;
using npu::testing::read_file;

using npu::testing::ChildResult;
using npu::testing::run_isolated;

// These classes add nothing to the temporary directory dir_; they give each group of tests its own
// suite name.
class TraceFilter : public npu::testing::TempDirTest {};
class TraceFileWriter : public npu::testing::TempDirTest {};
class TraceOutput : public npu::testing::TempDirTest {};

// Append mode keeps what the file holds and puts writes at its current end, even with several
// processes. A failure aborts because ASSERT macros need a function that returns void.
std::shared_ptr<TraceWriter> writer_for(const std::filesystem::path& path) {
  std::FILE* file = std::fopen(path.c_str(), "a");
  if (file == nullptr) std::abort();
  return std::make_shared<TraceWriter>(file);
}

TEST(TraceDirective, ParsesTheSyntaxAndPrintsItBack) {
  // A level is accepted in any case here and printed in lower case; a directive without a level
  // prints without one. The row with the largest 64-bit value shows that field numbers keep their
  // full unsigned range.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"error", "error"},
      {"TRACE", "trace"},
      {"[run_pe]=debug", "[run_pe]=debug"},
      {"[set sfr]=Info", "[set sfr]=info"},
      {"[{dump_always=true}]", "[{dump_always=true}]"},
      {"[{slice_index=3}]", "[{slice_index=3}]"},
      {"[{sequence_index=-2}]=warn", "[{sequence_index=-2}]=warn"},
      {"[pwrite{slice_index=18446744073709551615}]", "[pwrite{slice_index=18446744073709551615}]"},
      {"[execute_instruction{instruction=nop}]", "[execute_instruction{instruction=nop}]"},
  };
  for (const auto& [text, printed] : cases) {
    auto directive = parse_directive(text);
    ASSERT_TRUE(directive) << text << ": " << directive.error().message();
    EXPECT_EQ(directive->to_string(), printed);
  }
}

TEST(TraceDirective, MalformedTextDoesNotParseAndLeavesTheFilterUnchanged) {
  const std::string_view cases[] = {
      "",          "loud", "npu_sim::pe=debug",     "[run_pe", "[run_pe]debug",    "[run_pe]=loud", "[run_pe]=",
      "[]",        "[{}]", "[{slice_index}]",       "[{=3}]",  "[{slice_index=}]", "[{a=1]",        "[a{b=1}c]=info",
      "[{a=b=c}]", "[a]]", "[{dump_always=true}]x",
  };
  for (std::string_view text : cases) {
    // Starts from one good directive, so a count still at 1 shows that the refused text left
    // nothing behind.
    Filter filter;
    ASSERT_TRUE(filter.add_directive("error"));
    EXPECT_FALSE(filter.add_directive(text)) << text;
    EXPECT_EQ(filter.directives().size(), 1u) << text;
  }
}

// One filter check: the spans open around the event, outermost first, each
// with at most one field.
struct OpenSpan {
  std::string_view name;
  std::optional<Field> field;
};

struct AdmitCase {
  std::vector<OpenSpan> spans;
  Level level;
  bool admitted;
};

Span open_span(const OpenSpan& span) {
  return span.field ? Span(Level::Trace, span.name, {*span.field}) : Span(Level::Trace, span.name, {});
}

TEST_F(TraceFilter, AdmitsAnEventWhenAnyDirectiveDoes) {
  const Field slice_1{"slice_index", 1u};
  const Field slice_3{"slice_index", 3u};
  // Same number as slice_3 but signed: a field has to match by value, whatever its integer type.
  const Field signed_slice_3{"slice_index", 3};
  const Field dump_on{"dump_always", true};
  const Field dump_off{"dump_always", false};
  // Judged against the four directives added in the child. Without a span only "error" applies.
  // "[run_pe]=debug" admits Debug but not Trace, while the field directives name no level and let
  // Trace through. The matching span may be the outer or the inner one. In the last row
  // slice_index is the name of a span and not a field, so it does not match.
  const std::vector<AdmitCase> cases = {
      {{}, Level::Error, true},
      {{}, Level::Warn, false},
      {{}, Level::Trace, false},
      {{{"run_pe", Field{"pe", 0u}}}, Level::Debug, true},
      {{{"run_pe", std::nullopt}}, Level::Trace, false},
      {{{"run_pe", std::nullopt}, {"", dump_on}}, Level::Trace, true},
      {{{"", dump_on}, {"set sfr", slice_1}}, Level::Trace, true},
      {{{"", dump_off}}, Level::Trace, false},
      {{{"set sfr", slice_1}}, Level::Warn, false},
      {{{"set sfr", slice_1}}, Level::Error, true},
      {{{"pwrite", slice_3}}, Level::Trace, true},
      {{{"pwrite", signed_slice_3}}, Level::Trace, true},
      {{{"slice_index", std::nullopt}}, Level::Trace, false},
  };
  std::string expected;
  for (const AdmitCase& c : cases) expected += c.admitted ? '1' : '0';

  const std::filesystem::path file = dir_ / "trace.json";
  const ChildResult child = run_isolated([&] {
    Filter filter;
    for (const char* text : {"error", "[run_pe]=debug", "[{dump_always=true}]", "[{slice_index=3}]"}) {
      // The abort ends the child abnormally, which the parent sees in the exit code.
      if (!filter.add_directive(text)) std::abort();
    }
    // A span opened before the output exists counts once it does.
    std::optional<Span> early(std::in_place, Level::Debug, "run_pe", std::initializer_list<Field>{});
    if (!install_output(std::move(filter), FormatOptions{Layout::Json, false}, writer_for(file))) std::abort();
    // Gives the leading "10" of the output: Debug passes while the early run_pe span is open and
    // is refused after its reset.
    std::string verdicts = detail::admits(Level::Debug) ? "1" : "0";
    early.reset();
    verdicts += detail::admits(Level::Debug) ? "1" : "0";
    verdicts += ' ';
    for (const AdmitCase& c : cases) {
      std::vector<Span> open;
      // Keeps the vector from reallocating, which would move spans that are already open.
      open.reserve(c.spans.size());
      for (const OpenSpan& span : c.spans) open.push_back(open_span(span));
      verdicts += detail::admits(c.level) ? '1' : '0';
    }
    // The child has its own copy of memory, so standard output carries the verdicts back to the
    // parent.
    std::fputs(verdicts.c_str(), stdout);
  });
  EXPECT_EQ(child.exit_code, 0) << child.output;
  EXPECT_EQ(child.output, "10 " + expected);
}

TEST_F(TraceFilter, WorkOnAStackOfItsOwnIsJudgedByItsOwnSpansOnly) {
  const std::filesystem::path file = dir_ / "trace.json";
  const ChildResult child = run_isolated([&] {
    Filter filter;
    for (const char* text : {"error", "[run_pe]=debug", "[{slice_index=3}]"}) {
      if (!filter.add_directive(text)) std::abort();
    }
    if (!install_output(std::move(filter), FormatOptions{Layout::Json, false}, writer_for(file))) std::abort();
    // The same slice work, run by the thread inside `run_pe` and by another
    // thread, gives the same verdicts and sees the same spans.
    auto slice_work = [](std::uint64_t slice) {
      // Hides the spans of the caller until the end of this function. Debug is therefore refused
      // on the next line even when run_pe is open around the call.
      IsolatedSpanStack isolated;
      std::string verdicts = detail::admits(Level::Debug) ? "1" : "0";
      Span span(Level::Trace, "pwrite", {{"slice_index", slice}});
      verdicts += detail::admits(Level::Trace) ? '1' : '0';
      // Counts 1, the pwrite span alone, also when called inside run_pe.
      verdicts += std::to_string(current_spans().size());
      return verdicts;
    };
    Span outer(Level::Debug, "run_pe", {});
    std::string verdicts = slice_work(3) + " " + slice_work(1) + " ";
    // Joined at once, so the two threads do not touch verdicts at the same time.
    std::thread([&] { verdicts += slice_work(3) + " "; }).join();
    // Back outside the isolated stack, run_pe applies again: Debug passes, Trace does not, and one
    // span is open.
    verdicts += detail::admits(Level::Debug) ? '1' : '0';
    verdicts += detail::admits(Level::Trace) ? '1' : '0';
    verdicts += std::to_string(current_spans().size());
    std::fputs(verdicts.c_str(), stdout);
  });
  EXPECT_EQ(child.exit_code, 0) << child.output;
  // In each of the first three groups the digits are Debug before the span, Trace inside it and
  // the number of spans. Slice 3 gives 011 on both threads, and slice 1 gives 001 because no
  // directive matches it.
  EXPECT_EQ(child.output, "011 001 011 101");
}

// A fixed time with a microsecond part, so the tests can compare the full timestamp text.
std::chrono::system_clock::time_point sample_time() {
  using namespace std::chrono;
  return sys_days{year{2023} / 6 / 28} + 9h + 25min + 19s + 123456us;
}

TEST(TraceFormat, JsonLineHoldsTheEventAndItsOpenSpans) {
  // Listed from the outermost to the innermost, the order that "spans" keeps in the output.
  const std::vector<SpanData> spans = {
      {Level::Debug, "run_pe", {{"pe", std::uint64_t{2}}}},
      {Level::Debug,
       "execute_instruction",
       {{"sequence_index", std::uint64_t{7}},
        {"program_counter", std::uint64_t{12}},
        {"instruction", std::string("addi, r1(i32), -5")}}},
      {Level::Trace, "", {{"dump_always", true}}},
  };
  // Colour is requested with the second option, yet the JSON layout must not contain escape codes.
  const std::string line = format_event(
      {Layout::Json, true}, Event{sample_time(), Level::Debug, "npu_sim::pe", "task#0 \"is\"\nready.", spans});
  ASSERT_TRUE(line.ends_with('\n'));
  // The line break inside the message has to be escaped, or one record would spread over two
  // lines.
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  EXPECT_EQ(line.find('\x1b'), std::string::npos);
  const auto json = nlohmann::ordered_json::parse(line);
  // "span" repeats the innermost open span, and a span with an empty name gets no "name" key.
  const auto expected = nlohmann::ordered_json::parse(R"({
    "timestamp": "2023-06-28T09:25:19.123456Z",
    "level": "DEBUG",
    "fields": {"message": "task#0 \"is\"\nready."},
    "target": "npu_sim::pe",
    "span": {"dump_always": true},
    "spans": [
      {"pe": 2, "name": "run_pe"},
      {"sequence_index": 7, "program_counter": 12, "instruction": "addi, r1(i32), -5", "name": "execute_instruction"},
      {"dump_always": true}
    ]
  })");
  EXPECT_EQ(json, expected);

  const std::vector<SpanData> none;
  const auto outside = nlohmann::ordered_json::parse(
      format_event({Layout::Json, false}, Event{sample_time(), Level::Error, "npu_sim::capi", "failed", none}));
  // With no span open "span" is left out, while "spans" stays as an empty array.
  EXPECT_FALSE(outside.contains("span"));
  EXPECT_EQ(outside["spans"], nlohmann::ordered_json::array());
  EXPECT_EQ(outside["level"], "ERROR");
}

std::string without_escapes(std::string text) {
  // Erases from the escape character up to and including the next 'm'; "\x1b[32m" is 5 characters.
  // It relies on each escape sequence being a colour code that ends in 'm'.
  for (std::size_t at; (at = text.find('\x1b')) != std::string::npos;) text.erase(at, text.find('m', at) - at + 1);
  return text;
}

TEST(TraceFormat, PrettyRecordListsSpansInnermostFirstAndIsColouredOnlyWithAnsi) {
  const std::vector<SpanData> spans = {
      {Level::Debug, "run_pe", {{"pe", std::uint64_t{2}}}},
      {Level::Trace, "set sfr", {{"slice_index", std::int64_t{-1}}, {"note", std::string("a \"b\"")}}},
      {Level::Trace, "", {{"dump_always", true}}},
  };
  const Event event{sample_time(), Level::Info, "npu_isa::sfr", "[sfr] z3: 0xABCD1234", spans};
  const std::string plain = format_event({Layout::Pretty, false}, event);
  // The reverse of the JSON order: innermost span first. The level is padded to five characters,
  // text fields are quoted and escaped, and a blank line closes the record.
  EXPECT_EQ(plain,
            "2023-06-28T09:25:19.123456Z  INFO npu_isa::sfr: [sfr] z3: 0xABCD1234\n"
            "    in <unnamed> with dump_always: true\n"
            "    in set sfr with slice_index: -1, note: \"a \\\"b\\\"\"\n"
            "    in run_pe with pe: 2\n"
            "\n");
  const std::string coloured = format_event({Layout::Pretty, true}, event);
  EXPECT_NE(coloured.find("\x1b[32m"), std::string::npos) << coloured;
  // Colour may add escape codes but must not change the text between them.
  EXPECT_EQ(without_escapes(coloured), plain);
}

TEST_F(TraceFileWriter, AppendsEveryRecordInOrderAndDropsThoseAfterClose) {
  const std::filesystem::path file = dir_ / "trace.log";
  // The temporary stream closes at the end of this statement, so the line is in the file before
  // the writer appends to it.
  std::ofstream(file) << "earlier\n";
  constexpr int THREADS = 4;
  constexpr int RECORDS = 2000;
  auto writer = writer_for(file);
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&writer, t] {
      for (int i = 0; i < RECORDS; ++i) writer->write(fmt::format("{} {}\n", t, i));
    });
  }
  // Joining has to come before close, since records written after it are dropped.
  for (std::thread& thread : threads) thread.join();
  writer->close();
  writer->write("late\n");
  // Closing twice is allowed and has no further effect.
  writer->close();

  const std::vector<std::string> lines = lines_of(read_file(file));
  // One earlier line and 4 * 2000 records make 8001; the late record would make it 8002.
  ASSERT_EQ(lines.size(), std::size_t{1 + THREADS * RECORDS});
  EXPECT_EQ(lines[0], "earlier");
  // Holds the index expected next from each thread. Threads may interleave freely, but the records
  // of one thread must keep their order.
  std::vector<int> next(THREADS, 0);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    int t = -1;
    int n = -1;
    ASSERT_EQ(std::sscanf(lines[i].c_str(), "%d %d", &t, &n), 2) << lines[i];
    ASSERT_TRUE(t >= 0 && t < THREADS) << lines[i];
    EXPECT_EQ(n, next[t]++) << "records of one thread out of order";
  }
}

// A child process that appends `records` JSON lines of varying length to
// `file` through a writer of its own once `go` reaches its end, and exits.
pid_t start_appender(const std::filesystem::path& file, int process, int records, const int go[2]) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  // The child has to close its copy of the write end, or its own read below would wait forever.
  close(go[1]);
  char byte;
  // Nothing is written to the pipe, so read blocks until the last write end is closed and then
  // returns 0.
  while (read(go[0], &byte, 1) > 0) {
  }
  auto writer = writer_for(file);
  for (int i = 0; i < records; ++i) {
    // The padding runs from 0 to 499 characters, such as 37 for index 1 and 18 for index 14, so
    // that record boundaries fall at changing positions.
    const nlohmann::json record = {{"process", process}, {"index", i}, {"padding", std::string((i * 37) % 500, 'x')}};
    writer->write(record.dump() + "\n");
  }
  // Needed before _exit, which runs no destructors and flushes no stdio buffers.
  writer->close();
  _exit(0);
}

TEST_F(TraceFileWriter, TwoProcessesAppendingToOneFileNeverSplitARecord) {
  const std::filesystem::path file = dir_ / "trace.json";
  constexpr int PROCESSES = 2;
  constexpr int RECORDS = 20000;
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  std::vector<pid_t> children;
  for (int process = 0; process < PROCESSES; ++process) children.push_back(start_appender(file, process, RECORDS, go));
  // Both start appending together, when the pipe closes.
  close(go[0]);
  // Closes the last write end, which ends the read loop in both children.
  close(go[1]);
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }

  std::vector<int> next(PROCESSES, 0);
  for (const std::string& line : lines_of(read_file(file))) {
    // Tested before parsing, so that a torn line fails with its text and not with a parse
    // exception.
    ASSERT_TRUE(nlohmann::json::accept(line)) << "a record split by the other process: " << line;
    const auto record = nlohmann::json::parse(line);
    const int process = record["process"];
    ASSERT_TRUE(process >= 0 && process < PROCESSES) << line;
    EXPECT_EQ(record["index"], next[process]++) << line;
  }
  // Both counters at 20000 mean that no record was lost.
  EXPECT_EQ(next, std::vector<int>(PROCESSES, RECORDS));
}

TEST_F(TraceOutput, ReleasingTheInstalledGuardTurnsTracingOffAndDropsLateRecords) {
  const std::filesystem::path first = dir_ / "first.json";
  const std::filesystem::path second = dir_ / "second.json";
  // Far above the 100 events waited for below, so the emitter should still be busy when the guard
  // is released.
  constexpr int EVENTS = 20000;
  const ChildResult child = run_isolated([&] {
    Filter filter;
    if (!filter.add_directive("error")) std::abort();
    WriterGuard guard(writer_for(first));
    if (!install_output(std::move(filter), FormatOptions{Layout::Json, false}, guard.writer())) std::abort();
    {
      Filter other;
      WriterGuard unused(writer_for(second));
      // A second install must be refused while the first is active, and it must not redirect
      // records; the empty second file confirms this.
      if (install_output(std::move(other), FormatOptions{Layout::Pretty, true}, unused.writer())) std::abort();
    }
    NPU_ERROR("npu_sim::npu", "before release");
    NPU_WARN("npu_sim::npu", "dropped by the filter");
    std::atomic<int> emitted{0};
    std::thread emitter([&] {
      for (int i = 0; i < EVENTS; ++i) {
        NPU_ERROR("npu_sim::pe", "from another thread {}", i);
        // Stored after the event is emitted. With the acquire load below, seeing 100 means that
        // 100 events were already handed over.
        emitted.store(i + 1, std::memory_order_release);
      }
    });
    while (emitted.load(std::memory_order_acquire) < 100) std::this_thread::yield();
    { WriterGuard released = std::move(guard); }
    // Read after the moved-to guard has been destroyed at the end of its block, while the emitter
    // may still be running.
    const bool off = !enabled();
    emitter.join();
    NPU_ERROR("npu_sim::npu", "after release");
    std::fputs(off ? "off" : "on", stdout);
  });
  ASSERT_EQ(child.exit_code, 0) << child.output;
  EXPECT_EQ(child.output, "off");
  EXPECT_EQ(read_file(second), "");

  const std::vector<std::string> lines = lines_of(read_file(first));
  // The record before the release plus at least 100 from the emitter.
  ASSERT_GE(lines.size(), 101u);
  // Fewer than EVENTS + 1 lines show that the emitter lost records after the release.
  EXPECT_LT(lines.size(), std::size_t{EVENTS + 1});
  EXPECT_EQ(nlohmann::json::parse(lines[0])["fields"]["message"], "before release");
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const auto json = nlohmann::json::parse(lines[i]);
    // Line i must hold event i - 1, so the kept records form an unbroken run from 0. A record from
    // after the release would fail here.
    EXPECT_EQ(json["fields"]["message"], fmt::format("from another thread {}", i - 1));
    EXPECT_EQ(json["target"], "npu_sim::pe");
  }
}

}  // namespace
}  // namespace npu::trace
