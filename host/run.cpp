/*
 * Drives a model through a simulation run. RunModel first checks that every block can simulate and
 * gives each block buffers for its input and output slots. It writes the CSV header and calls
 * InitSimulationDLL for every block. Each step then calls SimulateDLL2 per block, decodes every
 * named output from its 80-bit slot and tracks the last, smallest and largest value.
 * EndSimulationDLL2 follows for every block, after an early stop as well, and a summary closes the
 * run. LiveTable redraws its lines in place, with the same value formatting as the CSV.
 */
#include "host/run.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <limits>
#include <memory>
#include <ostream>
#include <thread>
#include <vector>

#include "abi/extended80.h"

namespace korva {
namespace {

// Min and Max start at plus and minus infinity, so the first step's value replaces both; they are
// printed only once a step has run.
struct Output {
    std::string Name;  // UTF-8, for CSV and the table
    long double Last = 0.0L;
    long double Min = std::numeric_limits<long double>::infinity();
    long double Max = -std::numeric_limits<long double>::infinity();
};

struct RunBlock {
    HostBlock* Block = nullptr;
    // Room for every output the block may have, whatever it reports.
    std::vector<uint8_t> Outputs = std::vector<uint8_t>(abi::kMaxOutputs * abi::kOutputSlotSize);
    std::vector<uint8_t> Inputs = std::vector<uint8_t>(abi::kOutputSlotSize);
    std::vector<Output> Values;
};

using Clock = std::chrono::steady_clock;

// Waits for the time of a realtime step; answers false when a stop request came first, so the
// run ends without that step.
bool WaitForStepTime(Clock::time_point start, double seconds, const StopRequest* stop) {
    // Going through duration<double> keeps fractional seconds such as 0.1 s before the cast to the
    // clock's own tick.
    const Clock::time_point at =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    // WaitUntil answers true for a request, so its negation means the step's time came first.
    if (stop)
        return !stop->WaitUntil(at);
    std::this_thread::sleep_until(at);
    return true;
}

std::string Pad(std::string text, size_t width) {
    if (text.size() < width)
        text.append(width - text.size(), ' ');
    return text;
}

class LiveTable {
  public:
    explicit LiveTable(std::ostream& out) : out_(out) {}
    void Draw(const std::vector<RunBlock>& blocks, uint64_t step, uint64_t steps,
              const std::string& time) {
        // Moves the cursor up over the lines drawn last time, so the new table overwrites the old
        // one; each Line clears its row before writing.
        if (lines_ > 0)
            out_ << "\x1b[" << lines_ << "A";
        lines_ = 0;
        const int width = 30;
        // The bar's fill: at step 5 of 20, 30 * 5 / 20 = 7 hash marks. With zero steps the bar
        // shows full instead of dividing by zero.
        const int done = steps ? static_cast<int>(width * step / steps) : width;
        Line("[" + std::string(done, '#') + std::string(width - done, '.') + "] step " +
             std::to_string(step) + "/" + std::to_string(steps) + "  t = " + time + " s");
        for (const RunBlock& block : blocks)
            for (const Output& output : block.Values)
                Line("  " + Pad(output.Name, 44) + " " + FormatValue(output.Last));
        out_.flush();
    }

  private:
    void Line(const std::string& text) {
        out_ << "\r\x1b[K" << text << "\n";
        ++lines_;
    }
    std::ostream& out_;
    int lines_ = 0;
};

}  // namespace

std::string CsvField(const std::string& text) {
    // Example: a,b becomes "a,b", and say "x" becomes "say ""x""", with each quote inside doubled.
    if (text.find_first_of(",\"\r\n") == std::string::npos)
        return text;
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"')
            quoted += '"';
        quoted += c;
    }
    return quoted + "\"";
}

std::string FormatValue(long double value) {
    char buffer[64];
    // to_chars without a precision gives the shortest text that reads back as the same double;
    // digits the long double holds beyond that are dropped.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, static_cast<double>(value));
    return std::string(buffer, result.ptr);
}

std::string FormatTime(uint64_t steps, double stepSize) {
    // Fifteen significant digits hold every decimal a double can carry and drop the rounding
    // noise of the product below them.
    char buffer[64];
    const auto result =
        std::to_chars(buffer, buffer + sizeof buffer, static_cast<double>(steps) * stepSize,
                      std::chars_format::general, 15);
    return std::string(buffer, result.ptr);
}

int RunModel(Model& model, const RunOptions& options, std::ostream& out, std::ostream& err) {
    BlockLibrary& library = model.Library();
    if (model.Blocks().empty()) {
        err << "korva: the model has no blocks to run\n";
        return 1;
    }
    std::vector<RunBlock> blocks;
    for (auto& block : model.Blocks()) {
        // Every block is checked before any InitSimulationDLL call, so a refusal leaves no block
        // initialised.
        if (library.CanSimulateDLL(block->Record.get()) == 0) {
            err << "korva: block \"" << Shown(block->Name)
                << "\" cannot simulate (CanSimulateDLL answered 0; for the OPC input block: no "
                   "server is set)\n";
            return 1;
        }
        RunBlock run;
        run.Block = block.get();
        for (const std::string& name : model.OutputNames(*block)) {
            Output output;
            // With several blocks each output carries its block's name, as block/output, to keep
            // equal output names apart.
            output.Name =
                model.Blocks().size() > 1 ? Shown(block->Name) + "/" + Shown(name) : Shown(name);
            run.Values.push_back(output);
        }
        blocks.push_back(std::move(run));
    }

    std::ofstream csvFile;
    std::ostream* csv = nullptr;
    // In this case the summary goes to err later, so it does not mix with the CSV rows on standard
    // output.
    if (options.CsvPath == "-") {
        csv = &std::cout;
    } else if (!options.CsvPath.empty()) {
        csvFile.open(options.CsvPath, std::ios::out | std::ios::trunc | std::ios::binary);
        if (!csvFile) {
            err << "korva: cannot write the CSV file \"" << options.CsvPath << "\"\n";
            return 1;
        }
        csv = &csvFile;
    }
    if (csv) {
        *csv << "time";
        for (const RunBlock& block : blocks)
            for (const Output& output : block.Values)
                *csv << ',' << CsvField(output.Name);
        *csv << '\n';
    }

    for (RunBlock& block : blocks)
        library.InitSimulationDLL(block.Block->Record.get(), block.Inputs.data(),
                                  block.Outputs.data());

    std::unique_ptr<LiveTable> table;
    if (options.LiveTable)
        table = std::make_unique<LiveTable>(out);
    const Clock::time_point wallStart = Clock::now();
    // Set one second back, so the 100 ms check passes at the first step and the table draws at
    // once.
    auto lastDraw = wallStart - std::chrono::seconds(1);
    const long double step = options.StepSize;

    uint64_t done = 0;
    for (; done < options.Steps; ++done) {
        if (options.Stop && options.Stop->Requested())
            break;
        // Times come from the fixed wallStart: step 0 starts at once, and a late step does not
        // push back the steps after it.
        const double time = static_cast<double>(done) * options.StepSize;
        if (options.Realtime && !WaitForStepTime(wallStart, time, options.Stop))
            break;
        for (RunBlock& block : blocks) {
            library.SimulateDLL2(step, step, block.Block->Record.get(), block.Inputs.data(),
                                 block.Outputs.data());
            for (size_t k = 0; k < block.Values.size(); ++k) {
                Output& output = block.Values[k];
                // Slot k holds an 80-bit extended value at OutputSlotOffset(k); only the outputs
                // the model names are read, though the buffer has room for kMaxOutputs.
                output.Last = abi::FromExtended80(block.Outputs.data() + abi::OutputSlotOffset(k));
                output.Min = std::min(output.Min, output.Last);
                output.Max = std::max(output.Max, output.Last);
            }
        }
        if (csv) {
            *csv << FormatTime(done, options.StepSize);
            for (const RunBlock& block : blocks)
                for (const Output& output : block.Values)
                    *csv << ',' << FormatValue(output.Last);
            *csv << '\n';
            // A paced run's rows are there as they happen, for a reader following the file.
            if (options.Realtime)
                csv->flush();
        }
        const auto now = Clock::now();
        // A fast run redraws ten times a second, not at every step.
        if (table && (options.Realtime || now - lastDraw >= std::chrono::milliseconds(100) ||
                      done + 1 == options.Steps)) {
            table->Draw(blocks, done + 1, options.Steps, FormatTime(done, options.StepSize));
            lastDraw = now;
        }
    }

    // Runs after a stop as well as after the last step, so every initialised block sees its end of
    // run.
    for (RunBlock& block : blocks)
        library.EndSimulationDLL2(block.Block->Record.get());
    const double wall = std::chrono::duration<double>(Clock::now() - wallStart).count();

    int code = 0;
    if (csv) {
        csv->flush();
        // The stream's state keeps any failed write from the whole run, so one check after the
        // final flush covers every row.
        if (!*csv) {
            err << "korva: writing the CSV output failed\n";
            code = 1;
        }
    }
    std::ostream& summary = options.CsvPath == "-" ? err : out;
    // done stays below Steps only when the loop broke for a stop request.
    summary << (done < options.Steps ? "Stopped after " : "Ran ") << done << " steps of "
            << FormatValue(options.StepSize) << " s (" << FormatTime(done, options.StepSize)
            << " s simulated) in " << FormatValue(std::round(wall * 1000.0) / 1000.0) << " s.\n";
    for (const RunBlock& block : blocks) {
        for (const Output& output : block.Values) {
            summary << "  " << Pad(output.Name, 44) << " last " << FormatValue(output.Last);
            // Min and Max are still infinities when no step ran.
            if (done > 0)
                summary << "  min " << FormatValue(output.Min) << "  max "
                        << FormatValue(output.Max);
            summary << '\n';
        }
    }
    if (!options.CsvPath.empty() && options.CsvPath != "-")
        summary << "CSV: " << options.CsvPath << '\n';
    return code;
}

}  // namespace korva
