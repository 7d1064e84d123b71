// How `opc check` tells its steps: aligned lines of text as each step ends, or one JSON object
// per step, and a final verdict.
#pragma once

#include <string>

#include "platform/com/hresult.h"
#include "tools/opc/output.h"

namespace opctool {

enum class StepStatus { Ok, Warning, Failed, Skipped };

struct StepReport {
    std::string step;  // "name", "port 135", "logon", ...
    StepStatus status = StepStatus::Ok;
    long long ms = 0;   // how long the step took
    std::string tried;  // what was tried, in words
    HRESULT result = S_OK;
    std::string outcome;  // what came of it (for a failure: the code's text and its note)
    std::string fix;      // for a failure or warning: what to change
};

class CheckReporter {
  public:
    CheckReporter(OutputSink& out, bool json) : out_(out), json_(json) {}

    void Title(const std::string& text);
    void Step(const StepReport& report);
    // The last line: `failedStep` empty when every step passed.
    void Verdict(const std::string& failedStep, int exitStatus, long long totalMs,
                 const std::string& text);

  private:
    OutputSink& out_;
    bool json_;
};

const char* StepStatusName(StepStatus status);

}  // namespace opctool
