#pragma once

#include <span>
#include <string_view>

namespace corvalen::registration {

// One plug-in of an application's registration table.
struct Entry {
  std::string_view identifier;  // as listed in the manifest; printed when the registration fails
  void (*registerPlugin)();     // installs the plug-in's implementation; may raise anything
  std::string_view (*activeImplementation)() noexcept;  // names its service's active one, for checks
};

// Registers every entry in order, each inside a handler of its own. A registration that raises
// costs one console line,
//   `<identifier>` threw an error: <text form>. The app may not function as expected until you
//   remove this plugin from <manifest>
// and the next entry goes on. Returns normally whatever the registrations raise.
void registerAll(std::span<const Entry> entries, std::string_view manifest);

}  // namespace corvalen::registration
