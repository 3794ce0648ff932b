// A test file ends with MIRELO_TEST_MAIN(Class) or MIRELO_TEST_GUILESS_MAIN(Class) where Qt's
// QTEST_MAIN / QTEST_GUILESS_MAIN would stand. The case registers itself under its file's name
// (tst_tifdata.cpp: "tst_tifdata"), and the shared main runs the case that its first argument
// names. A folder's test files can so be built into one program, its shared headers parsed once,
// while CTest still runs every case alone in a process of its own, under its own name.
#pragma once

#include <QTest>

namespace mirelo::test {

using CaseMain = int (*)(int argc, char** argv);

// Called from static initialisation; `file` is the registering file's __FILE__.
bool register_case(const char* file, CaseMain run);

}  // namespace mirelo::test

// The body is Qt's own QTEST_MAIN_WRAPPER, as a named function instead of main.
#define MIRELO_TEST_CASE_IMPL(TestObject, ...)                               \
  namespace {                                                                \
  int mirelo_case_main_##TestObject(int argc, char* argv[]) {                \
    QT_PREPEND_NAMESPACE(QTest::Internal::callInitMain)<TestObject>();       \
    __VA_ARGS__                                                              \
    TestObject tc;                                                           \
    QTEST_SET_MAIN_SOURCE_PATH                                               \
    return QTest::qExec(&tc, argc, argv);                                    \
  }                                                                          \
  [[maybe_unused]] const bool mirelo_case_registered_##TestObject =          \
      mirelo::test::register_case(__FILE__, &mirelo_case_main_##TestObject); \
  }

#define MIRELO_TEST_MAIN(TestObject) MIRELO_TEST_CASE_IMPL(TestObject, QTEST_MAIN_SETUP())
#define MIRELO_TEST_GUILESS_MAIN(TestObject) MIRELO_TEST_CASE_IMPL(TestObject, QTEST_QAPP_SETUP(QCoreApplication))
