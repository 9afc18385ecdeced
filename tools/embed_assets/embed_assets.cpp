// Build-time tool: turns the front-end production build into the C++ asset table that the
// app scheme serves. Every file becomes one brotli stream under its "/"-rooted key; every
// script gets its content-security-policy hash; every HTML page gets the hashes of its inline
// scripts; the whole build gets a 64-digit upper-case identity.
//
//   brisel_embed_assets <dist folder> <output folder>
// writes <output>/frontend_assets.cpp, <output>/brisel/frontend_assets.hpp and <output>/blobs/*.br

#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + p.string());
}

std::string sha256(const std::string& data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return std::string(reinterpret_cast<char*>(digest), sizeof digest);
}

std::string base64(const std::string& raw) {
  std::string out(4 * ((raw.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(raw.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string hex_upper(const std::string& raw) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : raw) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::string csp_hash(const std::string& data) { return "'sha256-" + base64(sha256(data)) + "'"; }

std::string compress(const std::string& data) {
  // Large files (the font) are already compressed; a lower quality keeps the build quick.
  int quality = data.size() > (1u << 20) ? 5 : BROTLI_MAX_QUALITY;
  size_t size = BrotliEncoderMaxCompressedSize(data.size());
  if (size == 0) size = data.size() + 1024;
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(quality, BROTLI_MAX_WINDOW_BITS, BROTLI_MODE_GENERIC, data.size(),
                             reinterpret_cast<const uint8_t*>(data.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data())))
    throw std::runtime_error("brotli compression failed");
  out.resize(size);
  return out;
}

// The contents of the inline <script> elements of a page, in document order.
std::vector<std::string> inline_scripts(const std::string& html) {
  std::vector<std::string> out;
  std::string lower = html;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  size_t pos = 0;
  while ((pos = lower.find("<script", pos)) != std::string::npos) {
    size_t tag_end = lower.find('>', pos);
    if (tag_end == std::string::npos) break;
    std::string tag = lower.substr(pos, tag_end - pos);
    size_t close = lower.find("</script", tag_end);
    if (close == std::string::npos) break;
    bool external = tag.find(" src=") != std::string::npos || tag.find(" src =") != std::string::npos;
    if (!external) out.push_back(html.substr(tag_end + 1, close - tag_end - 1));
    pos = close;
  }
  return out;
}

std::string cpp_string(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20 || c >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out + "\"";
}

std::string asm_string(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) try {
  if (argc != 3) {
    std::cerr << "usage: brisel_embed_assets <dist folder> <output folder>\n";
    return 2;
  }
  const fs::path dist = fs::absolute(argv[1]);
  const fs::path out = fs::absolute(argv[2]);

  struct Entry {
    std::string key;
    std::string data;
  };
  std::vector<Entry> entries;
  for (const auto& item : fs::recursive_directory_iterator(dist)) {
    if (!item.is_regular_file()) continue;
    std::string rel = fs::relative(item.path(), dist).generic_string();
    entries.push_back({"/" + rel, read_file(item.path())});
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
  if (entries.empty()) throw std::runtime_error("the front-end build folder is empty");

  // Build identity: every key and its content, in key order.
  std::string identity_input;
  for (const auto& e : entries) {
    identity_input += e.key;
    identity_input.push_back('\0');
    identity_input += std::to_string(e.data.size());
    identity_input.push_back('\0');
    identity_input += e.data;
  }
  const std::string identity = hex_upper(sha256(identity_input));

  std::ostringstream cpp;
  cpp << "// Generated by brisel_embed_assets from the front-end build; do not edit.\n"
         "#include \"brisel/frontend_assets.hpp\"\n\n";
  for (size_t i = 0; i < entries.size(); ++i) {
    fs::path blob = out / "blobs" / (std::to_string(i) + ".br");
    write_file(blob, compress(entries[i].data));
    cpp << "__asm__(\".section .rodata\\n.balign 16\\n.globl brisel_asset_" << i << "\\n.hidden brisel_asset_" << i
        << "\\nbrisel_asset_" << i << ":\\n.incbin \\\"" << asm_string(asm_string(blob.string()))
        << "\\\"\\n.globl brisel_asset_" << i << "_end\\n.hidden brisel_asset_" << i << "_end\\nbrisel_asset_" << i
        << "_end:\\n.previous\\n\");\n";
    cpp << "extern \"C\" const unsigned char brisel_asset_" << i << "[];\n";
    cpp << "extern \"C\" const unsigned char brisel_asset_" << i << "_end[];\n";
  }
  cpp << "\nnamespace brisel::frontend {\n\n";
  cpp << "std::string_view build_identity() { return " << cpp_string(identity) << "; }\n\n";
  cpp << "desktop::EmbeddedAssetSource embedded_assets() {\n";
  cpp << "  using desktop::CspHash;\n";
  cpp << "  std::vector<desktop::EmbeddedAsset> assets{\n";
  for (size_t i = 0; i < entries.size(); ++i) {
    cpp << "      {" << cpp_string(entries[i].key) << ", {brisel_asset_" << i << ", static_cast<size_t>(brisel_asset_"
        << i << "_end - brisel_asset_" << i << ")}},\n";
  }
  cpp << "  };\n";
  cpp << "  std::vector<CspHash> script_hashes{\n";
  for (const auto& e : entries) {
    if (e.key.ends_with(".js"))
      cpp << "      {CspHash::Kind::script, " << cpp_string(csp_hash(e.data)) << "},  // " << e.key << "\n";
  }
  cpp << "  };\n";
  cpp << "  std::vector<std::pair<std::string, std::vector<CspHash>>> page_script_hashes{\n";
  for (const auto& e : entries) {
    if (!e.key.ends_with(".html")) continue;
    cpp << "      {" << cpp_string(e.key) << ", {";
    for (const auto& script : inline_scripts(e.data))
      cpp << "{CspHash::Kind::script, " << cpp_string(csp_hash(script)) << "}, ";
    cpp << "}},\n";
  }
  cpp << "  };\n";
  cpp << "  return desktop::EmbeddedAssetSource(std::move(assets), std::move(script_hashes), "
         "std::move(page_script_hashes));\n}\n\n}  // namespace brisel::frontend\n";
  write_file(out / "frontend_assets.cpp", cpp.str());

  write_file(out / "brisel" / "frontend_assets.hpp",
             "#pragma once\n"
             "// The embedded front-end build (generated table; see tools/embed_assets).\n\n"
             "#include <string_view>\n\n"
             "#include \"desktop/assets.hpp\"\n\n"
             "namespace brisel::frontend {\n\n"
             "// The table of every file of the front-end build, brotli-compressed, with its policy hashes.\n"
             "desktop::EmbeddedAssetSource embedded_assets();\n\n"
             "// 64 upper-case hexadecimal digits; new for every front-end build.\n"
             "std::string_view build_identity();\n\n"
             "}  // namespace brisel::frontend\n");
  return 0;
} catch (const std::exception& e) {
  std::cerr << "brisel_embed_assets: " << e.what() << "\n";
  return 1;
}
