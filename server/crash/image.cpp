// Reading the program image: where it is loaded, its segments and its build id.

#include <cctype>
#include <cstring>

#include "server/crash/crash.hpp"

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#include <mach-o/loader.h>
#else
#include <elf.h>
#include <link.h>
#endif

namespace crash {
namespace {

// Copies the bytes out, so the offset need not be aligned for T. The range is not checked here:
// the caller must already know that offset + sizeof(T) fits in bytes. The value is taken in the
// host's byte order.
template <class T>
T read_at(std::span<const std::byte> bytes, std::size_t offset) {
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof(T));
  return value;
}

constexpr std::uint32_t macho_magic_64 = 0xfeedfacf;
constexpr std::uint32_t lc_segment_64 = 0x19;
constexpr std::uint32_t lc_uuid = 0x1b;
constexpr std::size_t macho_header_size = 32;
// cmd, cmdsize, segname[16], vmaddr, vmsize
constexpr std::size_t segment_minimum = 8 + 16 + 8 + 8;
// The 8 bytes of cmd and cmdsize, then the 16 bytes of the UUID.
constexpr std::size_t uuid_command_size = 24;

std::string hex(std::span<const std::byte> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) fmt::format_to(std::back_inserter(out), "{:02x}", static_cast<unsigned>(b));
  return out;
}

}  // namespace

// Sixteen bytes give 32 digits, cut as 8-4-4-4-12; the last substr takes the 12 that remain.
std::string uuid_text(std::span<const std::byte, 16> uuid) {
  auto digits = hex(uuid);
  for (auto& c : digits) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return fmt::format("{}-{}-{}-{}-{}", digits.substr(0, 8), digits.substr(8, 4),
                     digits.substr(12, 4), digits.substr(16, 4), digits.substr(20));
}

// Walks the load commands by their byte sizes, not by the header's command count. One malformed
// command rejects the whole image, so a result holds no half-read list. An image without a UUID
// command still parses, with build_id left unset.
std::optional<ImageInfo> parse_macho(std::span<const std::byte> bytes, std::uint64_t slide,
                                     std::uint64_t base) {
  if (bytes.size() < macho_header_size) return std::nullopt;
  if (read_at<std::uint32_t>(bytes, 0) != macho_magic_64) return std::nullopt;
  auto commands_size = read_at<std::uint32_t>(bytes, 20);
  // The header size is subtracted rather than added to commands_size; the check above keeps this
  // from wrapping below zero.
  if (bytes.size() - macho_header_size < commands_size) return std::nullopt;

  ImageInfo info;
  info.base = base;
  std::size_t offset = macho_header_size;
  std::size_t end = macho_header_size + commands_size;
  while (offset < end) {
    if (end - offset < 8) return std::nullopt;
    auto cmd = read_at<std::uint32_t>(bytes, offset);
    auto size = read_at<std::uint32_t>(bytes, offset + 4);
    // A size of 0 would keep the loop on the same command forever, and one past the end would let
    // the reads below leave the commands.
    if (size < 8 || size > end - offset) return std::nullopt;
    if (cmd == lc_segment_64) {
      if (size < segment_minimum) return std::nullopt;
      // One byte more than the field, because a 16-character segment name has no terminator of its
      // own.
      char name[17] = {};
      std::memcpy(name, bytes.data() + offset + 8, 16);
      // __PAGEZERO reserves the low addresses and maps nothing; listed as a segment, it would make
      // a null pointer look like an address of the program.
      if (std::string_view(name) != "__PAGEZERO") {
        info.segments.push_back({read_at<std::uint64_t>(bytes, offset + 24) + slide,
                                 read_at<std::uint64_t>(bytes, offset + 32)});
      }
    } else if (cmd == lc_uuid) {
      if (size < uuid_command_size) return std::nullopt;
      info.build_id = uuid_text(bytes.subspan(offset + 8).first<16>());
    }
    offset += size;
  }
  return info;
}

// Returns the first non-empty GNU build id as lowercase hex, stepping over other notes. A note
// whose sizes run past the end stops the search with no result.
std::optional<std::string> elf_build_id(std::span<const std::byte> notes, std::size_t align) {
  if (align < 4) align = 4;
  // Rounds up to a multiple of align: with 4, 17 becomes 20 and 16 stays 16.
  auto pad = [align](std::size_t n) { return (n + align - 1) / align * align; };
  std::size_t offset = 0;
  while (notes.size() - offset >= 12) {
    auto name_size = read_at<std::uint32_t>(notes, offset);
    auto desc_size = read_at<std::uint32_t>(notes, offset + 4);
    auto type = read_at<std::uint32_t>(notes, offset + 8);
    // Name and description each start at an aligned offset.
    std::size_t name_at = offset + 12;
    if (notes.size() - name_at < name_size) return std::nullopt;
    std::size_t desc_at = offset + pad(12 + std::size_t{name_size});
    if (desc_at > notes.size() || notes.size() - desc_at < desc_size) return std::nullopt;
    constexpr std::uint32_t gnu_build_id = 3;
    // The size of 4 counts the terminator of "GNU", which memcmp compares too.
    if (type == gnu_build_id && name_size == 4 &&
        std::memcmp(notes.data() + name_at, "GNU", 4) == 0 && desc_size > 0) {
      return hex(notes.subspan(desc_at, desc_size));
    }
    // With align 4, a 4-byte name and a 20-byte description, the description starts at 16 and the
    // next note at 36. Stopping once next reaches the end keeps the subtraction in the loop
    // condition from wrapping.
    std::size_t next = pad(desc_at + desc_size);
    if (next >= notes.size()) return std::nullopt;
    offset = next;
  }
  return std::nullopt;
}

#if defined(__APPLE__)

std::optional<ImageInfo> main_image() {
  auto* header = reinterpret_cast<const mach_header_64*>(_dyld_get_image_header(0));
  if (!header) return std::nullopt;
  auto slide = static_cast<std::uint64_t>(_dyld_get_image_vmaddr_slide(0));
  // The load commands follow the header directly in memory, so this span covers exactly what
  // parse_macho may read.
  std::span<const std::byte> bytes(reinterpret_cast<const std::byte*>(header),
                                   sizeof(mach_header_64) + header->sizeofcmds);
  return parse_macho(bytes, slide, reinterpret_cast<std::uint64_t>(header));
}

#else

namespace {

// Called by dl_iterate_phdr with data pointing at the optional in main_image. dlpi_addr is the
// load offset, added to each p_vaddr to get the address in memory.
int first_image(dl_phdr_info* info, std::size_t, void* data) {
  auto& out = *static_cast<std::optional<ImageInfo>*>(data);
  ImageInfo image;
  bool have_base = false;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const auto& ph = info->dlpi_phdr[i];
    if (ph.p_type == PT_LOAD) {
      image.segments.push_back({info->dlpi_addr + ph.p_vaddr, ph.p_memsz});
      // The header sits at the start of the segment that maps file offset 0.
      if (ph.p_offset == 0 && !have_base) {
        image.base = info->dlpi_addr + ph.p_vaddr;
        have_base = true;
      }
    } else if (ph.p_type == PT_NOTE && !image.build_id) {
      std::span<const std::byte> notes(
          reinterpret_cast<const std::byte*>(info->dlpi_addr + ph.p_vaddr), ph.p_memsz);
      // A program can have several note segments; the search goes on until one yields a build id.
      image.build_id = elf_build_id(notes, ph.p_align);
    }
  }
  // Without a segment at file offset 0 the base is unknown, and the caller's optional stays empty.
  if (have_base) out = std::move(image);
  return 1;  // the first image is the program itself
}

}  // namespace

std::optional<ImageInfo> main_image() {
  std::optional<ImageInfo> image;
  dl_iterate_phdr(first_image, &image);
  return image;
}

#endif

}  // namespace crash
