/*
 * Asks the operating system for the running binary's path, through dyld on macOS and the
 * /proc/self/exe link elsewhere.
 */
#include "support/current_exe.hpp"

#if defined(__APPLE__)
#include <mach-o/dyld.h>

#include <cstdint>
#include <cstring>
#include <string>
#endif

namespace fs = std::filesystem;

namespace support {

Result<fs::path> current_exe() {
#if defined(__APPLE__)
  std::uint32_t size = 0;
  // Without a buffer this call fails but stores the needed size, terminating NUL included, for the
  // second call.
  _NSGetExecutablePath(nullptr, &size);
  std::string buffer(size, '\0');
  if (_NSGetExecutablePath(buffer.data(), &size) != 0) return fail("the executable path is too long");
  buffer.resize(std::strlen(buffer.c_str()));
  std::error_code ec;
  fs::path p = fs::canonical(buffer, ec);
  if (ec) return fail(Error::from(ec));
  return p;
#else
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(Error::from(ec));
  return p;
#endif
}

}  // namespace support
