// A tiny ISO 9660 image builder for the malformed images no tool writes:
// hand-placed volume descriptors, directory records and system use entries.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace zorvik::isovane::testing {

struct Rec {
    std::string id;  // raw identifier ("\0" for ".", "\1" for "..")
    std::uint32_t block = 0;
    std::uint32_t length = 0;
    std::uint8_t flags = 0;  // 0x02 directory, 0x80 multi-extent
    std::string system_use;
};

// One directory record (its length padded to even).
std::string record(const Rec& rec);
// Records packed into 2048-byte blocks; a record never crosses a block.
std::string dir_data(const std::vector<Rec>& records);
// A system use entry: signature, length, version 1, data.
std::string su(const std::string& sig, const std::string& data);
std::string sp_entry(std::uint8_t skip = 0);
std::string nm_entry(const std::string& name, std::uint8_t flags = 0);
std::string px_entry(std::uint32_t mode);
std::string ce_entry(std::uint32_t block, std::uint32_t offset, std::uint32_t length);
// A TF entry with only the modification time, in the 7-byte form.
std::string tf_entry(int year, int month, int day, int hour, int minute, int second);
// An SL entry from components (flags, content).
std::string sl_entry(const std::vector<std::pair<std::uint8_t, std::string>>& components, std::uint8_t flags = 0);

class ImageBuilder {
public:
    // Blocks 16 (primary), 17 (supplementary or terminator) and 18
    // (terminator) are the descriptors; data starts at block 20.
    std::uint32_t alloc(std::size_t bytes);
    void put(std::uint32_t block, const std::string& data);
    void primary_root(std::uint32_t block, std::uint32_t length) { primary_ = {block, length}; }
    void supplementary_root(std::uint32_t block, std::uint32_t length, const std::string& escape = "%/E") {
        supplementary_ = {block, length};
        escape_ = escape;
        has_supplementary_ = true;
    }
    // The image bytes, up to the end of the last block put.
    std::string finish() const;

private:
    std::uint32_t next_ = 20;
    std::map<std::uint32_t, std::string> blocks_;
    std::pair<std::uint32_t, std::uint32_t> primary_{0, 0}, supplementary_{0, 0};
    std::string escape_;
    bool has_supplementary_ = false;
};

}  // namespace zorvik::isovane::testing
