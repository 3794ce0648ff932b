// The main of every test program: runs the one registered case that the first argument names,
// with the rest of the arguments passed to Qt Test as they stand. A program with a single case
// also runs it when no case is named, so that a test program can be started by hand as before.
#include "test_main.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

std::map<std::string, mirelo::test::CaseMain>& cases() {
  static std::map<std::string, mirelo::test::CaseMain> registry;
  return registry;
}

std::string case_name(const char* file) {
  std::string name(file);
  if (const auto slash = name.find_last_of("/\\"); slash != std::string::npos) name.erase(0, slash + 1);
  if (const auto dot = name.rfind('.'); dot != std::string::npos) name.erase(dot);
  return name;
}

}  // namespace

namespace mirelo::test {

bool register_case(const char* file, CaseMain run) {
  const auto [it, inserted] = cases().emplace(case_name(file), run);
  if (!inserted) {
    std::fprintf(stderr, "test case %s registered twice\n", it->first.c_str());
    std::abort();
  }
  return true;
}

}  // namespace mirelo::test

namespace {

// The case's result is the program's. Under Wine, a program with many threads behind it (the work
// pool, GDAL's, Qt's) now and then hung for good in the system's end of the process (the libraries'
// detach, after every test had passed), so on Windows the process ends at once once its report is out.
int finish(int status) {
#ifdef _WIN32
  std::fflush(stdout);
  std::fflush(stderr);
  TerminateProcess(GetCurrentProcess(), UINT(status));
#endif
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  const auto& all = cases();
  if (argc >= 2) {
    if (const auto it = all.find(argv[1]); it != all.end()) {
      // The case's name is not Qt Test's to read.
      std::vector<char*> rest{argv[0]};
      rest.insert(rest.end(), argv + 2, argv + argc);
      rest.push_back(nullptr);
      return finish(it->second(argc - 1, rest.data()));
    }
  }
  if (all.size() == 1) return finish(all.begin()->second(argc, argv));
  std::fprintf(stderr, "usage: %s <case> [Qt Test arguments]\ncases:\n", argv[0]);
  for (const auto& [name, run] : all) std::fprintf(stderr, "  %s\n", name.c_str());
  return 2;
}
