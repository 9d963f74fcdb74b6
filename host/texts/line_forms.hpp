#pragma once

#include <array>
#include <string_view>

// Every line the host can print, as its form: the fixed pieces as the line has them, and a
// placeholder in angle brackets where a part varies; a part in square brackets is there in some
// lines and not in others. docs/run.md and the manual page's DIAGNOSTICS quote each of them, and
// a test holds the two to these forms and these forms to the lines the code words.
//
// The placeholders: <path>, <module>, <program> and <argument> stand inside single quotes; <file>
// is a path without quotes; <error> is the system's text for an error (strerror); <number> is
// decimal and <hex> hexadecimal; <version> is dotted numbers; every other one (<text>, <kind>, <step>, ...)
// is any text.
namespace corvalen::host::line_forms {

// Where a line goes: standard error (a refusal or the line that ends a run), or standard output
// (what --version prints).
enum class Stream { kError, kOutput };

struct LineForm {
  Stream stream;
  std::string_view form;
};

inline constexpr std::array kLines = {
    // The command line.
    LineForm{Stream::kError, "corvalen: unknown option '<argument>'; try 'corvalen --help'"},
    LineForm{Stream::kError, "corvalen: unexpected argument '<argument>'; try 'corvalen --help'"},
    LineForm{Stream::kError, "corvalen: missing path after '--module'; try 'corvalen --help'"},
    LineForm{Stream::kError, "corvalen: empty path given to '--module'; try 'corvalen --help'"},
    LineForm{Stream::kError, "corvalen: more than one '--module'; try 'corvalen --help'"},
    LineForm{Stream::kError, "corvalen: write error: <error>"},
    // Finding the bundle's module.
    LineForm{Stream::kError,
             "corvalen: cannot find the running program: /proc/self/exe: <error> (is /proc mounted?)"},
    LineForm{Stream::kError,
             "corvalen: cannot find the application module '<module>' of the program '<program>'"},
    // Opening the module's file.
    LineForm{Stream::kError, "corvalen: cannot load module '<path>': <error>"},
    LineForm{Stream::kError, "corvalen: cannot load module '<path>': it is a directory"},
    LineForm{Stream::kError, "corvalen: cannot load module '<path>': it is not a regular file"},
    LineForm{Stream::kError,
             "corvalen: cannot load module '<path>': its file system is mounted noexec, where no code may be "
             "run from"},
    LineForm{Stream::kError,
             "corvalen: cannot load module '<path>': cannot ask its file system whether code may be run from "
             "it: <error>"},
    LineForm{Stream::kError, "corvalen: cannot load module '<path>': cannot read the file: <error>"},
    LineForm{Stream::kError, "corvalen: cannot load module '<path>': the file changed while it was read"},
    // Its ELF headers.
    LineForm{Stream::kError, "corvalen: cannot load module '<path>': the file is empty"},
    LineForm{Stream::kError, "corvalen: cannot load module '<path>': it is not an ELF file"},
    LineForm{Stream::kError, "corvalen: cannot load module '<path>': it is cut short inside its ELF header"},
    LineForm{Stream::kError,
             "corvalen: cannot load module '<path>': its ELF header is damaged (class <number>)"},
    LineForm{Stream::kError,
             "corvalen: cannot load module '<path>': its ELF header is damaged (data encoding <number>)"},
    LineForm{Stream::kError,
             "corvalen: cannot load module '<path>': its ELF header is damaged (version <number>)"},
    LineForm{Stream::kError,
             "corvalen: cannot load module '<path>': it is built for <machine> (<width>[, big-endian]); this "
             "host runs x86-64 (64-bit)"},
    LineForm{Stream::kError,
             "corvalen: cannot load module '<path>': it is built for ELF machine <number> (<width>[, "
             "big-endian]); this host runs x86-64 (64-bit)"},
    LineForm{Stream::kError, "corvalen: cannot load module '<path>': it is <type>, not a shared object"},
    LineForm{Stream::kError,
             "corvalen: cannot load module '<path>': it is a relocatable object (.o), not a shared object"},
    LineForm{Stream::kError, "corvalen: cannot load module '<path>': it has no program headers"},
    LineForm{Stream::kError,
             "corvalen: cannot load module '<path>': its program headers are <number> bytes each, not 56"},
    LineForm{Stream::kError,
             "corvalen: cannot load module '<path>': its program header table lies outside the file (bytes "
             "<number> to <end> of <number>)"},
    LineForm{
        Stream::kError,
        "corvalen: cannot load module '<path>': it is cut short or damaged: its loadable segment <number> "
        "ends at byte <end>, past the end of the file (<number> bytes)"},
    LineForm{Stream::kError, "corvalen: cannot load module '<path>': it is a program, not a module"},
    // Its checksum.
    LineForm{Stream::kError,
             "corvalen: cannot load module '<path>': it carries no corvalen checksum; stamp it with "
             "corvalen-module-stamp after linking"},
    LineForm{
        Stream::kError,
        "corvalen: cannot load module '<path>': it carries no corvalen checksum: either it was not built as "
        "a corvalen module (declare it with CORVALEN_MODULE and stamp it with corvalen-module-stamp after "
        "linking), or it is damaged"},
    LineForm{Stream::kError, "corvalen: cannot load module '<path>': it carries no corvalen checksum"},
    LineForm{
        Stream::kError,
        "corvalen: cannot load module '<path>': it is damaged: its bytes do not match the checksum it was "
        "built with"},
    // The program's own module, refused for what its file holds.
    LineForm{Stream::kError, "corvalen: <line>; reinstall corvalen or rebuild it"},
    // Handing the copy to the system loader.
    LineForm{
        Stream::kError,
        "corvalen: cannot load module '<path>': the loader reaches the checked copy as <file>, and /proc is "
        "not mounted (<error>)"},
    LineForm{
        Stream::kError,
        "corvalen: cannot load module '<path>': the loader reaches the checked copy as <file>, which cannot "
        "be reached (<error>)"},
    LineForm{
        Stream::kError,
        "corvalen: cannot load module '<path>': <file> is not the checked copy, so what is mounted on /proc "
        "is not this system's own"},
    LineForm{Stream::kError, "corvalen: cannot load module '<path>': <file>: <loader's text>"},
    // While it is being loaded, and its entry.
    LineForm{Stream::kError,
             "corvalen: cannot load module '<path>': it raised an error while it was loaded: <kind>: <text>"},
    LineForm{Stream::kError, "corvalen: '<path>' is not a corvalen module: <file>: <loader's text>"},
    LineForm{Stream::kError,
             "corvalen: '<path>' is not a corvalen module: its corvalen_module is not a function"},
    LineForm{Stream::kError, "corvalen: '<path>' raised an error from its module entry: <text>"},
    LineForm{Stream::kError, "corvalen: '<path>' returned no module descriptor"},
    LineForm{Stream::kError,
             "corvalen: '<path>' has module ABI version <number>; this host needs version <number>"},
    LineForm{Stream::kError, "corvalen: '<path>' has no main routine"},
    // Once it is loaded.
    LineForm{Stream::kError, "corvalen: main is still waiting, and nothing is left that could resume it"},
    LineForm{Stream::kError, "corvalen: stopped by an error that could not be handled: <kind>: <text>"},
    LineForm{Stream::kError,
             "corvalen: stopped by an error that could not be handled: <kind>: its text could not be read"},
    LineForm{Stream::kError,
             "corvalen: stopped by an error that could not be handled: std::terminate was called without an "
             "error"},
    LineForm{
        Stream::kError,
        "corvalen: cannot load module '<path>': it raised an error while it was loaded: std::terminate was "
        "called without an error"},
    // A crash: in an object the loader mapped, or outside every one.
    LineForm{
        Stream::kError,
        "corvalen: crashed <step>: <signal> at '<object>'+0x<hex>[ (build ID <hex>)][, accessing 0x<hex>]"},
    LineForm{Stream::kError, "corvalen: crashed <step>: <signal> at 0x<hex>[, accessing 0x<hex>]"},
    // --version.
    LineForm{Stream::kOutput, "corvalen <version>"},
    // Its second line: "Landlock ABI N" or "no Landlock", then the filter or its absence.
    LineForm{Stream::kOutput, "confinement: <landlock>, [no ]system-call filter"},
};

}  // namespace corvalen::host::line_forms
