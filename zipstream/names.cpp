// The walk's set of entry names (names.h), on the walk's thread alone.
#include "names.h"

#include <cstring>
#include <functional>
#include <stdexcept>

namespace zipstream {

namespace {
const size_t chunksize = 1048576;
const uint64_t placebits = 0xFFFFFFFFFFFFull;  // the low 48 bits

uint64_t hashof(std::string_view name) { return std::hash<std::string_view>()(name); }
uint64_t tagof(uint64_t hash) { return hash >> 48 << 48; }

// A name's bytes follow its length: one byte below 255; 255 and two more bytes for a longer name.
const uint8_t longlength = 255;
size_t lengthbytes(size_t length) { return length < longlength ? 1 : 3; }

}  // namespace

std::string_view NameSet::at(uint64_t where) const {
  // Undoes the added 1, so `where` must not be an empty slot: 0 would wrap to a huge place.
  uint64_t place = (where & placebits) - 1;
  const uint8_t *p = chunks_[place / chunksize].get() + place % chunksize;
  if (p[0] < longlength) return std::string_view(reinterpret_cast<const char *>(p + 1), p[0]);
  return std::string_view(reinterpret_cast<const char *>(p + 3), p[1] | static_cast<size_t>(p[2])
                                                                            << 8);
}

// Doubles the table, at three quarters full.
void NameSet::grow() {
  // The size stays a power of two, so that `& mask` can stand for a modulo.
  std::vector<uint64_t> bigger(slots_.empty() ? 1024 : 2 * slots_.size(), 0);
  size_t mask = bigger.size() - 1;
  for (uint64_t where : slots_) {
    if (where == 0) continue;
    // Hashed again from the bytes, since a slot keeps just the top 16 bits. The names are already
    // distinct, so the first empty slot will do.
    size_t i = hashof(at(where)) & mask;
    while (bigger[i] != 0) i = (i + 1) & mask;
    bigger[i] = where;
  }
  slots_ = std::move(bigger);
}

size_t NameSet::find(std::string_view name, uint64_t hash) const {
  // Needs a table that isn't empty and has a free slot, or the probe would not end.
  size_t mask = slots_.size() - 1;
  size_t i = hash & mask;
  for (; slots_[i] != 0; i = (i + 1) & mask)
    if ((slots_[i] & ~placebits) == tagof(hash) && at(slots_[i]) == name) break;
  return i;
}

bool NameSet::contains(std::string_view name) const {
  // Before the first insert there is no table to probe, hence the count first.
  return count_ > 0 && slots_[find(name, hashof(name))] != 0;
}

bool NameSet::insert(std::string_view name) {
  if (name.size() > 65535) throw std::length_error("an entry name longer than 65535 bytes");
  // Before find(), as growing moves the slots. A table of 1024 doubles at the 769th name: 3076 >
  // 3072.
  if ((count_ + 1) * 4 > slots_.size() * 3) grow();
  uint64_t hash = hashof(name);
  size_t i = find(name, hash);
  if (slots_[i] != 0) return false;
  size_t head = lengthbytes(name.size());
  // A name never straddles two chunks: the tail of a full one stays unused.
  if (chunks_.empty() || used_ + head + name.size() > chunksize) {
    chunks_.push_back(std::unique_ptr<uint8_t[]>(new uint8_t[chunksize]));
    used_ = 0;
  }
  uint8_t *p = chunks_.back().get() + used_;
  if (head == 1) {
    p[0] = static_cast<uint8_t>(name.size());
  } else {
    p[0] = longlength;
    p[1] = static_cast<uint8_t>(name.size());
    // A length of 300 is stored as 255, 44, 1, and at() reads 44 | 1 << 8.
    p[2] = static_cast<uint8_t>(name.size() >> 8);
  }
  memcpy(p + head, name.data(), name.size());
  // Offset 10 in the second chunk gives 1048587.
  uint64_t place = (chunks_.size() - 1) * chunksize + used_ + 1;
  used_ += head + name.size();
  slots_[i] = tagof(hash) | place;
  count_++;
  return true;
}

}  // namespace zipstream
