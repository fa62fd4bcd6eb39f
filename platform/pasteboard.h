#pragma once

// The system clipboard as the clipboard transactions see it: items of typed data, a change
// counter that every write by anyone increases, and writes that replace the whole content.
//
// Reads that may carry much data take a byte budget: a value longer than the budget comes back
// cut to budget + 1 bytes, so the caller can tell it was too long without receiving all of it.
//
// Thread contract: implementations may be called from any thread; a transaction is serialised
// by the ClipboardService lock, not by the implementation.

#include "core/error.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillsong {

// The type every clipboard reader asks for to get text.
inline constexpr std::string_view plain_text_type = "UTF8_STRING";

// One type of an item and its data. data_type and data_format describe the bytes as the owner
// delivered them (on X11 the property type and its unit of 8, 16 or 32 bits), so a restored
// clipboard answers exactly as the original did.
struct ClipboardFormat {
    std::string type;
    std::string data;
    std::string data_type;
    int data_format = 8;

    bool operator==(const ClipboardFormat &) const = default;
};

struct ClipboardItem {
    std::vector<ClipboardFormat> formats;

    bool operator==(const ClipboardItem &) const = default;
};

struct ClipboardSnapshot {
    std::vector<ClipboardItem> items;
};

class Pasteboard {
public:
    virtual ~Pasteboard() = default;

    // The change counter.
    virtual std::uint64_t change_count() = 0;
    // The types of each item; nothing when the item list cannot be read.
    virtual std::optional<std::vector<std::vector<std::string>>> item_types() = 0;
    // The types of the clipboard as a whole (read when the item list cannot be).
    virtual std::vector<std::string> types() = 0;
    // The data of one type of one item (an index into item_types). Nothing when the owner has no
    // data of that type although it lists it: on X11 the owner may refuse a conversion it offered
    // (a picture too large for the icon formats an image owner lists). An error when the data
    // could not be read (no answer in time, the owner went away).
    virtual QResult<std::optional<ClipboardFormat>> read(std::size_t item, std::string_view type,
                                                         std::size_t budget) = 0;
    // Empties the clipboard; returns the change count after it.
    virtual std::uint64_t clear() = 0;
    // Puts these items on the (cleared) clipboard; false when the system refused them.
    virtual bool write(const std::vector<ClipboardItem> &items) = 0;
    // The data of the first item carrying type, read as text; nothing when no item has it.
    virtual std::optional<std::string> read_string(std::string_view type, std::size_t budget) = 0;
    // How many times other programs were given the data of what this process wrote (a whole
    // conversion of one of its types, not a question about the clipboard such as its list of
    // types), counted since the clipboard was opened. Two readings tell whether a program read
    // the clipboard in between. Nothing when this clipboard cannot tell.
    virtual std::optional<std::uint64_t> served_count() { return std::nullopt; }
    // At exit: gives what this process owns on the clipboard to the desktop's clipboard keeper,
    // so that it outlives the process. Waits at most deadline; false when nothing was handed over
    // (nothing owned, no keeper, or no answer in time).
    virtual bool hand_over(std::chrono::milliseconds deadline) = 0;
};

} // namespace quillsong
