// The directories the walk has entered (directories.h), on the walk's thread alone.
#include "directories.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace zipstream {

namespace {

// The names' chunks grow from 4 KiB to 1 MiB: a walk of a few directories takes a few KiB.
const size_t firstchunk = 4096;
const size_t largestchunk = 1048576;
const int offsetbits = 20;  // a place: the chunk's index above these bits, the offset below

// splitmix64's finaliser: inode numbers come in runs, and the table's index is their low bits.
uint64_t hashof(uint64_t device, uint64_t ino) {
  uint64_t x = ino ^ (device << 48);
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

}  // namespace

std::string_view DirectorySet::at(uint64_t where) const {
  uint64_t place = (where & ((uint64_t{1} << placebits) - 1)) - 1;
  const uint8_t *p = chunks_[place >> offsetbits].get() + (place & (largestchunk - 1));
  return std::string_view(reinterpret_cast<const char *>(p + 2), p[0] | (size_t{p[1]} << 8));
}

uint64_t DirectorySet::device(dev_t dev) {
  for (size_t i = devices_.size(); i-- > 0;)
    if (devices_[i] == dev) return i;
  if (devices_.size() == (size_t{1} << (64 - placebits)) - 1)
    throw std::length_error("more devices than the walk can tell apart");
  devices_.push_back(dev);
  return devices_.size() - 1;
}

size_t DirectorySet::find(uint64_t device, uint64_t ino) const {
  size_t mask = slots_.size() - 1;
  size_t i = hashof(device, ino) & mask;
  for (; slots_[i].where != 0; i = (i + 1) & mask)
    if (slots_[i].ino == ino && slots_[i].where >> placebits == device) break;
  return i;
}

// Doubles the table, at three quarters full.
void DirectorySet::grow() {
  std::vector<Slot> bigger(slots_.empty() ? 64 : 2 * slots_.size());
  size_t mask = bigger.size() - 1;
  for (const Slot &s : slots_) {
    if (s.where == 0) continue;
    size_t i = hashof(s.where >> placebits, s.ino) & mask;
    while (bigger[i].where != 0) i = (i + 1) & mask;
    bigger[i] = s;
  }
  slots_ = std::move(bigger);
}

bool DirectorySet::insert(dev_t dev, ino_t ino, std::string_view name, std::string_view *first) {
  if (name.size() > 65535) throw std::length_error("a directory name longer than 65,535 bytes");
  if ((count_ + 1) * 4 > slots_.size() * 3) grow();
  uint64_t d = device(dev);
  size_t i = find(d, ino);
  if (slots_[i].where != 0) {
    *first = at(slots_[i].where);
    return false;
  }
  if (chunks_.empty() || used_ + 2 + name.size() > chunksize_) {
    chunksize_ = std::max(chunks_.empty() ? firstchunk : std::min(2 * chunksize_, largestchunk),
                          2 + name.size());
    chunks_.push_back(std::unique_ptr<uint8_t[]>(new uint8_t[chunksize_]));
    used_ = 0;
  }
  uint64_t place = (uint64_t{chunks_.size() - 1} << offsetbits | used_) + 1;
  if (place >> placebits != 0) throw std::length_error("more directory names than the walk holds");
  uint8_t *p = chunks_.back().get() + used_;
  p[0] = static_cast<uint8_t>(name.size() & 0xff);
  p[1] = static_cast<uint8_t>(name.size() >> 8);
  memcpy(p + 2, name.data(), name.size());
  used_ += 2 + name.size();
  slots_[i].ino = ino;
  slots_[i].where = d << placebits | place;
  count_++;
  return true;
}

}  // namespace zipstream
