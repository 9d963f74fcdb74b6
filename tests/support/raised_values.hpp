#pragma once

#include <unwind.h>

#include <exception>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/errors/unsupported_operation.hpp"

// Values of every kind a registration or a routine may raise, with the kind and the text form the
// reports show for each.
namespace corvalen::testing {

struct OddType {};

struct NullWhat : std::exception {
  [[nodiscard]] const char* what() const noexcept override { return nullptr; }
};

struct RaisedValue {
  const char* name;
  void (*raise)();
  std::string kind;
  std::string text;
};

inline const std::string kLongText(100000, 'L');

// Raises an exception of another language's run time, as its unwinder would through our frames.
[[noreturn]] inline void raiseForeign() {
  auto* exception = new _Unwind_Exception{};
  exception->exception_class = 0x464f524549474e00;  // "FOREIGN\0": not the C++ run time's class
  exception->exception_cleanup = [](_Unwind_Reason_Code /*reason*/, _Unwind_Exception* done) { delete done; };
  _Unwind_RaiseException(exception);
  std::terminate();  // nothing caught it
}
inline const char* const kNullText = nullptr;

inline const RaisedValue kRaisedValues[] = {
    {"StdException", [] { throw std::runtime_error("disk gone"); }, "std::runtime_error", "disk gone"},
    {"Ours", [] { throw errors::UnsupportedOperation("no microphone"); }, "UnsupportedOperation",
     "no microphone"},
    {"NullWhat", [] { throw NullWhat{}; }, "corvalen::testing::NullWhat", "<null>"},
    {"CString", [] { throw "plain text"; }, "char const*", "plain text"},
    {"NullCString", [] { throw kNullText; }, "char const*", "<null>"},
    {"StdString", [] { throw std::string("owned text"); }, "std::string", "owned text"},
    {"Int", [] { throw -42; }, "int", "-42"},
    {"UnsignedLong", [] { throw 18446744073709551615UL; }, "unsigned long", "18446744073709551615"},
    {"Double", [] { throw 2.5; }, "double", "2.5"},
    {"NoStandardKind", [] { throw OddType{}; }, "corvalen::testing::OddType",
     "Instance of 'corvalen::testing::OddType'"},
    {"Controls", [] { throw std::logic_error("one\ntwo\r\x1b[2J"); }, "std::logic_error",
     R"(one\ntwo\r\x1b[2J)"},
    {"NulInText", [] { throw std::string("before\0after", 12); }, "std::string", "before\\x00after"},
    {"InvalidUtf8", [] { throw std::runtime_error("caf\xc3\xa9 \xff\xc3"); }, "std::runtime_error",
     "caf\xc3\xa9 \\xff\\xc3"},
    {"LongText", [] { throw std::runtime_error(kLongText); }, "std::runtime_error", kLongText},
    {"Foreign", &raiseForeign, "ForeignException", "an exception raised by code that is not C++"},
};

// How a failing case names its row.
inline void PrintTo(const RaisedValue& row, std::ostream* out) {
  *out << row.name;
}

// The row named `name`; the tests name only rows that exist.
inline const RaisedValue& raisedValue(std::string_view name) {
  for (const RaisedValue& row : kRaisedValues) {
    if (name == row.name) {
      return row;
    }
  }
  std::terminate();
}

}  // namespace corvalen::testing
