// The main of every test program: runs the one registered case that the first argument names,
// with the rest of the arguments passed to Qt Test as they stand. A program with a single case
// also runs it when no case is named, so that a test program can be started by hand as before.
#include "test_main.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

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

int main(int argc, char** argv) {
  const auto& all = cases();
  if (argc >= 2) {
    if (const auto it = all.find(argv[1]); it != all.end()) {
      // The case's name is not Qt Test's to read.
      std::vector<char*> rest{argv[0]};
      rest.insert(rest.end(), argv + 2, argv + argc);
      rest.push_back(nullptr);
      return it->second(argc - 1, rest.data());
    }
  }
  if (all.size() == 1) return all.begin()->second(argc, argv);
  std::fprintf(stderr, "usage: %s <case> [Qt Test arguments]\ncases:\n", argv[0]);
  for (const auto& [name, run] : all) std::fprintf(stderr, "  %s\n", name.c_str());
  return 2;
}
