// Deleting a key tree of 1,000 keys beside one large value: the time must not depend on the
// value's size, since key operations never touch value data. Compare the rows of one key count
// across value sizes.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/registry/reg_file.h"
#include "platform/registry/registry.h"

namespace {

// A fresh registry directory for one benchmark run; removed afterwards.
class ScratchRegistry {
  public:
    ScratchRegistry() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "korva-bench-values-XXXXXX").string();
        if (!mkdtemp(pattern.data()))
            std::abort();
        directory_ = pattern;
        setenv("KORVA_REGISTRY", directory_.c_str(), 1);
    }
    ~ScratchRegistry() {
        std::error_code ignored;
        std::filesystem::remove_all(directory_, ignored);
    }
    ScratchRegistry(const ScratchRegistry&) = delete;
    ScratchRegistry& operator=(const ScratchRegistry&) = delete;

  private:
    std::string directory_;
};

void Require(bool done, const char* what) {
    if (!done) {
        fprintf(stderr, "cannot %s\n", what);
        std::abort();
    }
}

// Sub-keys Bulk\Key0000 ... of HKEY_CURRENT_USER, each with one small value, in one import.
void MakeBulk(int keys) {
    RegFile file;
    file.fileName = "bulk";
    for (int i = 0; i < keys; ++i) {
        char name[32];
        snprintf(name, sizeof name, "Bulk\\Key%04d", i);
        RegFileKey key;
        key.path = name;
        RegFileValue value;
        value.name = "Value";
        value.value.type = REG_SZ;
        value.value.text = name;
        key.values.push_back(value);
        file.keys.push_back(key);
    }
    std::string error;
    Require(ImportRegFile(file, &error), "fill the registry");
}

// Arguments: the large value's size in bytes, the number of keys deleted.
void BM_DeleteTreeBesideLargeValue(benchmark::State& state) {
    const auto valueBytes = static_cast<size_t>(state.range(0));
    const auto keys = static_cast<int>(state.range(1));
    ScratchRegistry scratch;
    {
        TRegistry registry;
        Require(registry.OpenKey("Large", true), "create the large value's key");
        RegValue large;
        large.type = REG_BINARY;
        large.data.assign(valueBytes, 0x5A);
        Require(registry.WriteValue("Data", large), "write the large value");
    }
    for (auto _ : state) {
        state.PauseTiming();
        MakeBulk(keys);
        TRegistry registry;
        state.ResumeTiming();
        Require(registry.DeleteKey("Bulk"), "delete the tree");
    }
    state.counters["keys"] = keys;
    state.counters["value_MiB"] = static_cast<double>(valueBytes) / (1 << 20);
}
BENCHMARK(BM_DeleteTreeBesideLargeValue)
    ->Args({0, 1000})
    ->Args({1 << 20, 1000})
    ->Args({16 << 20, 1000})
    ->Args({50 << 20, 1000})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace
