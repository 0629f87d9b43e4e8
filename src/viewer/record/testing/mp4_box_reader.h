// Test helper: reads the box tree of an MP4 file, so tests can check every
// field the recorder writes.
//
// Header-only, tests only. Understands 32-bit sizes, the 64-bit largesize
// (size 1) and the containers the recorder writes; a box's payload is the
// bytes after its header (size, type, and largesize when present).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::viewer::testing {

inline std::uint64_t read_be(std::span<const std::uint8_t> bytes, std::size_t offset, int width) {
  std::uint64_t v = 0;
  for (int i = 0; i < width; ++i) v = (v << 8) | bytes[offset + i];
  return v;
}

struct Mp4Box {
  std::string type;
  std::size_t offset = 0;          // of the box's first byte in the parsed buffer
  std::uint64_t size = 0;          // as stored (the largesize when size was 1)
  std::size_t header_bytes = 8;    // 16 with a largesize
  std::vector<Mp4Box> children;

  // Payload offset: the first byte after the header.
  std::size_t payload() const { return offset + header_bytes; }

  const Mp4Box* child(std::string_view name) const {
    for (const Mp4Box& c : children) {
      if (c.type == name) return &c;
    }
    return nullptr;
  }
  // Follows a path of child types, "trak/mdia/mdhd".
  const Mp4Box* find(std::string_view path) const {
    const Mp4Box* box = this;
    while (box != nullptr && !path.empty()) {
      const std::size_t slash = path.find('/');
      box = box->child(path.substr(0, slash));
      path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
    }
    return box;
  }
};

// Where children start inside a container's payload (full boxes and sample
// entries carry fields before their children).
inline std::optional<std::size_t> children_skip(std::string_view type) {
  if (type == "moov" || type == "trak" || type == "mdia" || type == "minf" || type == "dinf" ||
      type == "stbl") {
    return 0;
  }
  if (type == "dref" || type == "stsd") return 8;  // version, flags, entry_count
  if (type == "av01") return 78;                   // the visual sample entry's fields
  return std::nullopt;
}

// Parses the boxes in [begin, end); false when a size does not fit.
inline bool parse_mp4_boxes(std::span<const std::uint8_t> bytes, std::size_t begin, std::size_t end,
                            std::vector<Mp4Box>& out) {
  std::size_t at = begin;
  while (at < end) {
    if (end - at < 8) return false;
    Mp4Box box;
    box.offset = at;
    box.size = read_be(bytes, at, 4);
    box.type.assign(reinterpret_cast<const char*>(bytes.data() + at + 4), 4);
    if (box.size == 1) {
      if (end - at < 16) return false;
      box.size = read_be(bytes, at + 8, 8);
      box.header_bytes = 16;
    }
    if (box.size < box.header_bytes || box.size > end - at) return false;
    if (auto skip = children_skip(box.type)) {
      if (!parse_mp4_boxes(bytes, box.payload() + *skip, at + box.size, box.children)) return false;
    }
    at += box.size;
    out.push_back(std::move(box));
  }
  return true;
}

// The top-level boxes of a whole file, or nothing when the sizes do not add up.
inline std::optional<std::vector<Mp4Box>> parse_mp4_file(std::span<const std::uint8_t> bytes) {
  std::vector<Mp4Box> boxes;
  if (!parse_mp4_boxes(bytes, 0, bytes.size(), boxes)) return std::nullopt;
  return boxes;
}

}  // namespace tavrel::viewer::testing
