#include "app/coding/processes.h"

#include <fmt/format.h>

namespace qv::coding {

namespace {
constexpr std::string_view kUnknownProcess = "Unknown process ID.";
}

std::vector<OrderedJson> list_coding_processes(std::string_view) { return {}; }

std::string run_coding_tool(std::string_view tool, const Json&, std::string_view, std::string_view) {
  OrderedJson answer;
  answer["error"] = fmt::format("The tool {} cannot run in this version of Quonvelli. No action was taken.", tool);
  return answer.dump();
}

Result<OrderedJson> coding_process_state(std::string_view, std::chrono::seconds) {
  return fail(std::string(kUnknownProcess));
}

Result<void> stop_coding_process(std::string_view, std::string_view) { return fail(std::string(kUnknownProcess)); }

}  // namespace qv::coding
