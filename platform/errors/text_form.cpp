/*
 * Turns any raised value into one line of text and, through describe, into a kind and a text for
 * reports. Each entry point rethrows the exception_ptr and picks a form from the catch clause that
 * matches. what() is read under a ReadingTextOf guard, which records the error in the shared
 * beingRead so that kindOfErrorWhoseTextIsBeingRead can name it from a terminate handler. Every
 * public function catches everything and falls back to "<unprintable>" rather than throwing.
 */
#include "platform/errors/text_form.hpp"

#include <cxxabi.h>

#include <charconv>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <typeinfo>

#include "platform/errors/current_error.hpp"
#include "platform/errors/named_error.hpp"
#include "platform/errors/one_line.hpp"

namespace corvalen::errors {
namespace {

// Short enough to need no allocation, so that returning it cannot fail.
constexpr std::string_view kUnprintable = "<unprintable>";

// The error whose text is being read, and its kind where the reader knows it already (empty: its
// type names it); see kindOfErrorWhoseTextIsBeingRead. The platform runs on the host's main thread.
struct TextBeingRead {
  const std::exception* error = nullptr;
  std::string_view kind;
};
// The guard restores the previous value when it ends, so nested reads, such as a what() that
// formats another error's text, leave the outer error marked once they finish.
TextBeingRead beingRead;

// Marks `error` as the one whose text is being read, for as long as it lives.
class ReadingTextOf {
 public:
  ReadingTextOf(const std::exception& error, std::string_view kind) noexcept : previous_(beingRead) {
    beingRead = {&error, kind};
  }
  ReadingTextOf(const ReadingTextOf&) = delete;
  ReadingTextOf& operator=(const ReadingTextOf&) = delete;
  ReadingTextOf(ReadingTextOf&&) = delete;
  ReadingTextOf& operator=(ReadingTextOf&&) = delete;
  ~ReadingTextOf() { beingRead = previous_; }

 private:
  TextBeingRead previous_;
};

std::string oneLine(std::string_view text) {
  std::string out;
  // Escaping only ever lengthens text, so this is the least room the result needs.
  out.reserve(text.size());
  appendOneLine(out, text);
  return out;
}

std::string typeName(const std::type_info& type) {
  int status = 0;
  // __cxa_demangle returns memory from malloc, hence std::free. On a non-zero status or a null
  // result the mangled name is used; either way it passes through oneLine.
  const std::unique_ptr<char, decltype(&std::free)> demangled(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), &std::free);
  return oneLine(status == 0 && demangled ? demangled.get() : type.name());
}

template <class Number>
std::string digits(Number value) {
  char buffer[64];
  const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
  // If to_chars fails for lack of room, the result is the placeholder, not a partial number.
  return error == std::errc{} ? std::string(buffer, end) : std::string(kUnprintable);
}

std::string textOf(const std::exception_ptr& error) {
  if (!error) {
    return "<no error>";
  }
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return textForm(e);
  } catch (const char* text) {
    // A thrown string literal is caught here as const char*; a null pointer gives "<null>".
    return text != nullptr ? oneLine(text) : "<null>";
  } catch (const std::string& text) {
    return oneLine(text);
  } catch (const std::string_view& text) {
    return oneLine(text);
  } catch (short value) {
    return digits(value);
  } catch (unsigned short value) {
    return digits(value);
  } catch (int value) {
    return digits(value);
  } catch (unsigned value) {
    return digits(value);
  } catch (long value) {
    return digits(value);
  } catch (unsigned long value) {
    return digits(value);
  } catch (long long value) {
    return digits(value);
  } catch (unsigned long long value) {
    return digits(value);
  } catch (float value) {
    return digits(value);
  } catch (double value) {
    return digits(value);
  } catch (long double value) {
    return digits(value);
  } catch (...) {
    const std::type_info* type = abi::__cxa_current_exception_type();
    // Any other value is named by the type of the exception being handled, when the runtime can
    // give one.
    return type != nullptr ? "Instance of '" + typeName(*type) + "'" : std::string(kUnprintable);
  }
}

// The text form of `error`, whose kind is `kind` where the caller knows it.
std::string readText(const std::exception& error, std::string_view kind) noexcept {
  try {
    const ReadingTextOf reading(error, kind);
    const char* text = error.what();
    return text != nullptr ? oneLine(text) : "<null>";
  } catch (...) {
    return std::string(kUnprintable);
  }
}

}  // namespace

std::string textForm(const std::exception& error) noexcept {
  return readText(error, {});
}

std::string textForm(const std::exception_ptr& error) noexcept {
  try {
    return textOf(error);
  } catch (...) {
    return std::string(kUnprintable);
  }
}

Description describe(const std::exception_ptr& error) noexcept {
  try {
    if (!error) {
      return {"<no error>", "<no error>"};
    }
    // One rethrow serves both for what is raised most: exceptions.
    try {
      std::rethrow_exception(error);
    } catch (const NamedError& e) {
      std::string kind(e.kind());
      return {kind, readText(e, kind)};
    } catch (const std::exception& e) {
      std::string kind = typeName(typeid(e));
      return {kind, readText(e, kind)};
    } catch (const std::string&) {
      // This gives the short name rather than the demangled name of the string's template type.
      return {"std::string", textOf(error)};
    } catch (...) {
      const std::type_info* type = abi::__cxa_current_exception_type();
      // For anything else the value is rethrown once more by textOf, to pick digits, text or a
      // type name.
      return {type != nullptr ? typeName(*type) : std::string(kUnprintable), textOf(error)};
    }
  } catch (...) {
    return {std::string(kUnprintable), std::string(kUnprintable)};
  }
}

std::optional<std::string> kindOfErrorWhoseTextIsBeingRead() noexcept {
  try {
    if (beingRead.error == nullptr) {
      return std::nullopt;
    }
    // An empty recorded kind means the dynamic type of the error names it.
    return beingRead.kind.empty() ? typeName(typeid(*beingRead.error)) : std::string(beingRead.kind);
  } catch (...) {
    return std::string(kUnprintable);
  }
}

}  // namespace corvalen::errors
