#pragma once
// The version of a program file. Windows keeps it in a version resource whose root block is a
// 52-byte fixed file information; our ELF programs carry the same 52 bytes, little-endian, in
// a section named ".brisel.fileversion".

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace brisel::platform {

inline constexpr std::string_view file_version_section = ".brisel.fileversion";
inline constexpr std::uint32_t fixed_file_info_signature = 0xFEEF04BD;
inline constexpr std::size_t fixed_file_info_size = 52;
inline constexpr std::uint64_t max_version_resource_size = 16777216;

// The thirteen 32-bit words of the fixed file information, in their order.
struct FixedFileInfo {
  std::uint32_t signature = fixed_file_info_signature;
  std::uint32_t struct_version = 0x00010000;
  std::uint32_t file_version_ms = 0;  // major << 16 | minor
  std::uint32_t file_version_ls = 0;  // patch << 16 | revision
  std::uint32_t product_version_ms = 0;
  std::uint32_t product_version_ls = 0;
  std::uint32_t flags_mask = 0;
  std::uint32_t flags = 0;
  std::uint32_t os = 0;
  std::uint32_t type = 0;
  std::uint32_t subtype = 0;
  std::uint32_t date_ms = 0;
  std::uint32_t date_ls = 0;
};

// A fixed file information for the version major.minor.patch.revision (file and product alike).
FixedFileInfo fixed_file_info_for(std::uint16_t major, std::uint16_t minor, std::uint16_t patch,
                                  std::uint16_t revision);

// The 52 bytes of `info`, little-endian.
std::array<std::uint8_t, fixed_file_info_size> encode_fixed_file_info(const FixedFileInfo& info);

// The fixed file information of an ELF file: its version section must hold 1 to 16,777,216
// bytes of which the first 52 begin with the signature. Nothing when the file cannot be read,
// is not a little-endian ELF file, has no such section, or the section breaks those bounds.
std::optional<FixedFileInfo> read_file_version(const std::filesystem::path& file);

}  // namespace brisel::platform
