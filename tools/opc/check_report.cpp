/*
 * Formats the steps of `opc check`, either as aligned text lines or as one JSON object per line,
 * depending on the json_ flag the reporter is built with. Step prints the step name, status,
 * duration and tried text on one line, with outcome and fix indented beneath it. Title writes only
 * in text mode. Verdict closes the report with a summary line or object.
 */
#include "tools/opc/check_report.h"

#include <cstdio>

namespace opctool {

namespace {

// The step names are padded to the longest one, so that statuses and durations line up.
constexpr size_t kStepWidth = 13;
constexpr size_t kStatusWidth = 7;

// Pads with trailing spaces only. A longer text comes back unchanged, so a step name over 13
// characters pushes the later columns right.
std::string Padded(std::string text, size_t width) {
    if (text.size() < width)
        text.append(width - text.size(), ' ');
    return text;
}

std::string CodeText(HRESULT hr) {
    char buffer[16];
    // The cast prints the HRESULT's bit pattern, so -2147467259 appears as 0x80004005. Those ten
    // characters and the terminator fit in the buffer.
    std::snprintf(buffer, sizeof buffer, "0x%08X", static_cast<unsigned>(hr));
    return buffer;
}

}  // namespace

const char* StepStatusName(StepStatus status) {
    switch (status) {
        case StepStatus::Ok:
            return "ok";
        case StepStatus::Warning:
            return "warning";
        case StepStatus::Failed:
            return "FAILED";
        case StepStatus::Skipped:
            return "skipped";
    }
    // Reached only for a value outside the four enumerators.
    return "";
}

void CheckReporter::Title(const std::string& text) {
    if (!json_)
        out_.Write(Printable(text) + "\n\n");
}

void CheckReporter::Step(const StepReport& r) {
    if (json_) {
        std::string status = StepStatusName(r.status);
        // JSON keeps every status in lower case, while text keeps FAILED upper case so it stands
        // out.
        if (r.status == StepStatus::Failed)
            status = "failed";
        out_.Write("{\"step\":" + JsonString(r.step) + ",\"status\":" + JsonString(status) +
                   ",\"ms\":" + std::to_string(r.ms) + ",\"tried\":" + JsonString(r.tried) +
                   ",\"result\":" + JsonString(HResultName(r.result)) + ",\"code\":" +
                   JsonString(CodeText(r.result)) + ",\"outcome\":" + JsonString(r.outcome) +
                   ",\"fix\":" + JsonString(r.fix) + "}\n");
        return;
    }
    // Outcome and fix go under the tried text.
    const std::string indent(2 + kStepWidth + kStatusWidth + 1 + 9 + 2, ' ');
    char ms[32];
    // Up to six digits fit, for example 42 gives "    42 ms". Longer durations shift the tried
    // text right.
    std::snprintf(ms, sizeof ms, "%6lld ms", r.ms);
    std::string text = "  " + Padded(r.step, kStepWidth) +
                       Padded(StepStatusName(r.status), kStatusWidth) + " " + ms + "  " +
                       Printable(r.tried) + "\n";
    if (!r.outcome.empty())
        text += indent + Printable(r.outcome) + "\n";
    if (!r.fix.empty())
        text += indent + "fix: " + Printable(r.fix) + "\n";
    out_.Write(text);
}

void CheckReporter::Verdict(const std::string& failedStep, int exitStatus, long long totalMs,
                            const std::string& text) {
    if (json_) {
        out_.Write(
            "{\"step\":\"verdict\",\"status\":" + JsonString(failedStep.empty() ? "ok" : "failed") +
            ",\"failed_step\":" + JsonString(failedStep) +
            ",\"exit_status\":" + std::to_string(exitStatus) +
            ",\"ms\":" + std::to_string(totalMs) + ",\"outcome\":" + JsonString(text) + "}\n");
        return;
    }
    out_.Write("\n" + std::string(failedStep.empty() ? "Verdict: " : "Verdict: FAILED: ") +
               Printable(text) + " (" + std::to_string(totalMs) + " ms)\n");
}

}  // namespace opctool
