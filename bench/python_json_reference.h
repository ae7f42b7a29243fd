#pragma once
// The reference the JSON benchmarks compare with: Python's json module on the same file in
// the same run, seconds per json.loads and per json.dumps(indent=2), best of five batches.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace corvanel::bench {

inline constexpr const char* kPythonJsonReference = R"PY(
import json, sys, time
text = open(sys.argv[1], encoding="utf-8").read()
def per_call(f):
    n, start = 0, time.perf_counter()
    while time.perf_counter() - start < 1.0:
        f(); n += 1
    best = None
    for _ in range(5):
        start = time.perf_counter()
        for _ in range(max(1, n // 5)): f()
        t = (time.perf_counter() - start) / max(1, n // 5)
        best = t if best is None else min(best, t)
    return best
value = json.loads(text)
print(per_call(lambda: json.loads(text)))
print(per_call(lambda: json.dumps(value, indent=2, ensure_ascii=False)))
)PY";

// False when python3 could not run the script.
inline bool run_python_json_reference(const std::filesystem::path& sample, double& loads, double& dumps) {
  auto script = std::filesystem::temp_directory_path() /
                ("corvanel_json_reference_" + std::to_string(::getpid()) + ".py");
  std::ofstream(script) << kPythonJsonReference;
  std::string command = "python3 '" + script.string() + "' '" + sample.string() + "'";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return false;
  int got = std::fscanf(pipe, "%lf %lf", &loads, &dumps);
  int status = pclose(pipe);
  std::filesystem::remove(script);
  return got == 2 && status == 0;
}

}  // namespace corvanel::bench
