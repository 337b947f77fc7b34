/*
 * Encodes and decodes tar headers in the ustar layout. Values the fixed fields cannot hold travel
 * in pax extended records, and GNU long-name blocks and base-256 numbers are also read. TarWriter
 * writes each header with encodeTarHeader, then tracks the member's content in remaining_ and its
 * block padding in pad_; a member must be written in full before the next writeHeader or close.
 * TarReader::next folds pax and long-name blocks into the header that follows them and sets
 * remaining_ and pad_. Content::read consumes those counts, and the next call's skipRest discards
 * what is left.
 */
#include "archive/tar.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

#include "base/encoding.hpp"
#include "base/format.hpp"

namespace kelmor::archive {

const base::Error ErrTarHeader = base::Error::sentinel("archive: invalid tar header");
const base::Error ErrWriteTooLong = base::Error::sentinel("archive: tar: write too long");

namespace {

// Field offsets and sizes of a ustar header block.
struct Field {
  std::size_t off, len;
};
constexpr Field kName{0, 100}, kMode{100, 8}, kUid{108, 8}, kGid{116, 8}, kSize{124, 12},
    kMtime{136, 12}, kChksum{148, 8}, kType{156, 1}, kLinkname{157, 100}, kMagic{257, 6},
    kVersion{263, 2}, kUname{265, 32}, kGname{297, 32}, kDevmajor{329, 8}, kDevminor{337, 8},
    kPrefix{345, 155};

// Caps the pax and GNU long-name data that readSpecial holds in memory at 1 MiB.
constexpr std::int64_t kMaxSpecial = 1 << 20;  // extended headers and GNU long names

using Block = std::array<unsigned char, kTarBlock>;

bool isAscii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80 || c == 0) return false;
  return true;
}

// Keeps the ASCII characters of a text (the best a ustar field can hold).
std::string toAscii(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 1;
    std::int32_t cp = base::decodeUtf8(s, i, len);
    // Invalid sequences (negative) and NUL are dropped along with non-ASCII code points; the full
    // text travels in a pax record.
    if (cp > 0 && cp < 0x80) out.push_back(static_cast<char>(cp));
    i += len;
  }
  return out;
}

void putString(Block& b, Field f, std::string_view s) {
  // Long strings are cut to the field. Nothing is terminated here, so a shorter string relies on
  // the block being zero-filled, and one of exactly f.len bytes fills the field with no NUL.
  std::size_t n = std::min(s.size(), f.len);
  std::memcpy(b.data() + f.off, s.data(), n);
}

bool fitsOctal(std::size_t len, std::int64_t v) {
  // len-1 octal digits and a NUL.
  std::int64_t limit = std::int64_t{1} << (3 * (len - 1));
  return v >= 0 && v < limit;
}

void putOctal(Block& b, Field f, std::int64_t v) {
  // Negative values also fail fitsOctal and are written as 0.
  if (!fitsOctal(f.len, v)) v = 0;  // the value travels in a pax record instead
  char digits[24];
  auto r = std::to_chars(digits, digits + sizeof digits, v, 8);
  std::size_t n = static_cast<std::size_t>(r.ptr - digits);
  // Digits are left-padded with zeros to f.len - 1 characters, leaving the last byte as the
  // block's zero, so mode 0644 becomes "0000644" followed by a NUL.
  std::string s(f.len - 1 > n ? f.len - 1 - n : 0, '0');
  s.append(digits, n);
  putString(b, f, s);
}

std::string paxRecord(std::string_view k, std::string_view v) {
  std::size_t size = k.size() + v.size() + 3;
  // The length counts its own digits, so it is estimated by adding the digits of the rest; if that
  // crosses a power of ten, the record is rebuilt with its actual size. With key "path" and a
  // 92-byte value, 99 plus two digits gives 101, the built record is 102 bytes, and "102" is used
  // instead.
  size += std::to_string(size).size();
  std::string rec = std::to_string(size) + " " + std::string(k) + "=" + std::string(v) + "\n";
  if (rec.size() != size)
    rec = std::to_string(rec.size()) + " " + std::string(k) + "=" + std::string(v) + "\n";
  return rec;
}

void setChecksum(Block& b) {
  // The sum treats its own field as spaces, so this must run after every other field is set. Six
  // digits are written and the last two bytes stay spaces, which getNumeric trims.
  std::memset(b.data() + kChksum.off, ' ', kChksum.len);
  unsigned sum = 0;
  for (unsigned char c : b) sum += c;
  putOctal(b, Field{kChksum.off, 7}, sum);
}

void setUstar(Block& b) {
  // next treats exactly this magic and version as POSIX, which enables the prefix field.
  putString(b, kMagic, std::string_view("ustar\0", 6));
  putString(b, kVersion, "00");
}

bool isBasicKey(std::string_view k) {
  // Entries in h.pax with these keys are never copied. Path through mtime are derived from the
  // header fields when needed, while atime and ctime are dropped.
  return k == "path" || k == "linkpath" || k == "size" || k == "uid" || k == "gid" ||
         k == "uname" || k == "gname" || k == "mtime" || k == "atime" || k == "ctime";
}

// Go-style path.Join(dir, "PaxHeaders.0", file) for the extended header's name.
std::string paxHeaderName(std::string_view name) {
  // Trailing slashes are stripped first, so "a/b/c" and "a/b/c/" give "a/b/PaxHeaders.0/c", and a
  // bare "c" gives "PaxHeaders.0/c".
  std::string_view n = name;
  while (!n.empty() && n.back() == '/') n.remove_suffix(1);
  std::size_t slash = n.rfind('/');
  std::string dir = slash == std::string_view::npos ? "" : std::string(n.substr(0, slash + 1));
  std::string file = std::string(slash == std::string_view::npos ? n : n.substr(slash + 1));
  std::string out = dir + "PaxHeaders.0";
  if (!file.empty()) out += "/" + file;
  return out;
}

// Counts the bytes up to the next multiple of kTarBlock, which must be a power of two; with
// 512-byte blocks, 700 gives 324 and 1024 gives 0.
std::int64_t blockPadding(std::int64_t n) { return -n & (kTarBlock - 1); }

// ---- reading ------------------------------------------------------------------------

std::string getString(const Block& b, Field f) {
  const char* p = reinterpret_cast<const char*>(b.data() + f.off);
  std::size_t n = 0;
  while (n < f.len && p[n] != 0) ++n;
  return std::string(p, n);
}

base::Result<std::int64_t> getNumeric(const Block& b, Field f) {
  const unsigned char* p = b.data() + f.off;
  // The high bit marks base-256. For negative numbers every byte is inverted, the magnitude
  // accumulated and ~ restores the value, so a field of all 0xFF bytes reads as -1.
  if (f.len > 0 && (p[0] & 0x80) != 0) {
    // Base-256 (GNU): two's complement, big endian, first bit is the marker.
    bool neg = (p[0] & 0x40) != 0;
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < f.len; ++i) {
      unsigned char c = p[i];
      if (neg) c ^= 0xFF;
      if (i == 0) c &= 0x7F;
      // A nonzero top byte means the next shift would lose bits, so the value is rejected rather
      // than truncated.
      if ((v >> 56) != 0) return base::fail(ErrTarHeader);
      v = (v << 8) | c;
    }
    if (v >> 63) return base::fail(ErrTarHeader);
    auto sv = static_cast<std::int64_t>(v);
    return neg ? ~sv : sv;
  }
  // Leading and trailing spaces and NULs are trimmed, and an all-blank field reads as 0.
  std::size_t i = 0, end = f.len;
  while (i < end && (p[i] == ' ' || p[i] == 0)) ++i;
  while (end > i && (p[end - 1] == ' ' || p[end - 1] == 0)) --end;
  if (i == end) return 0;
  std::int64_t v = 0;
  for (; i < end; ++i) {
    if (p[i] < '0' || p[i] > '7') return base::fail(ErrTarHeader);
    if (v > (INT64_MAX >> 3)) return base::fail(ErrTarHeader);
    v = v * 8 + (p[i] - '0');
  }
  return v;
}

bool isZero(const Block& b) {
  return std::all_of(b.begin(), b.end(), [](unsigned char c) { return c == 0; });
}

base::Result<std::int64_t> parseDecimal(std::string_view s) {
  std::int64_t v = 0;
  // from_chars accepts a leading minus but no plus or spaces, and the whole text must be consumed.
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size() || s.empty())
    return base::fail(ErrTarHeader);
  return v;
}

base::Status parsePaxRecords(std::string_view data, PaxRecords& out) {
  while (!data.empty()) {
    std::size_t sp = data.find(' ');
    if (sp == std::string_view::npos) return base::fail(ErrTarHeader);
    // A record is "LEN key=value\n" where LEN counts the whole record, so "11 path=ab\n" gives len
    // 11 and rec "path=ab\n". The length must exceed the digits plus the space and stay within the
    // data.
    std::int64_t len = TRY(parseDecimal(data.substr(0, sp)));
    if (len <= static_cast<std::int64_t>(sp) + 1 || static_cast<std::uint64_t>(len) > data.size())
      return base::fail(ErrTarHeader);
    std::string_view rec = data.substr(sp + 1, static_cast<std::size_t>(len) - sp - 1);
    data.remove_prefix(static_cast<std::size_t>(len));
    if (rec.empty() || rec.back() != '\n') return base::fail(ErrTarHeader);
    rec.remove_suffix(1);
    std::size_t eq = rec.find('=');
    if (eq == std::string_view::npos || eq == 0) return base::fail(ErrTarHeader);
    std::string key(rec.substr(0, eq));
    std::string value(rec.substr(eq + 1));
    if (key.find('\0') != std::string::npos) return base::fail(ErrTarHeader);
    // Later records replace earlier ones with the same key, and an empty value is kept as such.
    out[key] = value;
  }
  return base::ok();
}

}  // namespace

std::string formatPaxTime(const base::Time& t) {
  std::int64_t secs = t.sec;
  std::int64_t nsecs = t.nsec;
  if (nsecs == 0) return std::to_string(secs);
  std::string sign;
  if (secs < 0) {
    sign = "-";
    // Negative times with a fraction are written as sign and magnitude: {-2, 250000000} becomes
    // secs 1, nsecs 750000000 and text "-1.75". Trailing zeros are trimmed, and nsecs is nonzero,
    // so at least one digit remains.
    secs = -(secs + 1);
    nsecs = 1000000000 - nsecs;
  }
  std::string s = base::Sprintf("%s%d.%09d", sign, secs, nsecs);
  while (s.back() == '0') s.pop_back();
  return s;
}

base::Result<base::Time> parsePaxTime(std::string_view s) {
  bool neg = !s.empty() && s[0] == '-';
  std::string_view body = neg ? s.substr(1) : s;
  std::size_t dot = body.find('.');
  std::string_view whole = body.substr(0, dot);
  std::string_view frac = dot == std::string_view::npos ? "" : body.substr(dot + 1);
  // A dot must be followed by digits, so "1." and ".5" fail. Fraction digits past the ninth are
  // ignored and shorter fractions are padded, so "-1.75" becomes {-2, 250000000}.
  if (whole.empty() || !std::all_of(whole.begin(), whole.end(), ::isdigit) ||
      !std::all_of(frac.begin(), frac.end(), ::isdigit) ||
      (dot != std::string_view::npos && frac.empty()))
    return base::fail(ErrTarHeader);
  std::int64_t secs = TRY(parseDecimal(whole));
  std::int64_t nsecs = 0;
  for (std::size_t i = 0; i < 9; ++i) nsecs = nsecs * 10 + (i < frac.size() ? frac[i] - '0' : 0);
  if (neg) {
    if (nsecs != 0) return base::Time{-secs - 1, static_cast<std::int32_t>(1000000000 - nsecs)};
    return base::Time{-secs, 0};
  }
  return base::Time{secs, static_cast<std::int32_t>(nsecs)};
}

std::string encodeTarHeader(const TarHeader& h) {
  PaxRecords pax;
  auto textField = [&](std::string_view s, std::size_t len, const char* key) {
    // Text that fits exactly stays in ustar alone; otherwise the ustar field still receives the
    // ASCII-only, truncated copy.
    if (!isAscii(s) || s.size() > len) pax[key] = std::string(s);
  };
  textField(h.name, kName.len, "path");
  textField(h.linkname, kLinkname.len, "linkpath");
  textField(h.uname, kUname.len, "uname");
  textField(h.gname, kGname.len, "gname");
  if (!fitsOctal(kUid.len, h.uid)) pax["uid"] = std::to_string(h.uid);
  if (!fitsOctal(kGid.len, h.gid)) pax["gid"] = std::to_string(h.gid);
  // Negative IDs and sizes or whole-second times of 2^33 or more need records, and so do negative
  // times.
  if (!fitsOctal(kSize.len, h.size)) pax["size"] = std::to_string(h.size);
  // Sub-second modification times need a record; whole seconds fit the ustar field.
  if (!fitsOctal(kMtime.len, h.modTime.sec) || h.modTime.nsec != 0)
    pax["mtime"] = formatPaxTime(h.modTime);
  // Caller-supplied records are kept only where no derived record exists, and sparse keys are
  // dropped.
  for (const auto& [k, v] : h.pax)
    if (!pax.contains(k) && !isBasicKey(k) && !k.starts_with("GNU.sparse.")) pax[k] = v;

  std::string out;
  if (!pax.empty()) {
    std::string data;
    for (const auto& [k, v] : pax) data += paxRecord(k, v);  // sorted keys
    Block x{};
    // The extended header's name is ASCII, at most 100 bytes and without a trailing slash, which
    // truncation can expose.
    std::string xname = toAscii(paxHeaderName(h.name));
    if (xname.size() > kName.len) xname.resize(kName.len);
    while (!xname.empty() && xname.back() == '/') xname.pop_back();
    putString(x, kName, xname);
    putOctal(x, kMode, 0);
    putOctal(x, kUid, 0);
    putOctal(x, kGid, 0);
    // The extended header is typed kTypeXHeader and sized to its records, with zero IDs, mode and
    // time; its data is padded to a whole block.
    putOctal(x, kSize, static_cast<std::int64_t>(data.size()));
    putOctal(x, kMtime, 0);
    x[kType.off] = kTypeXHeader;
    setUstar(x);
    putOctal(x, kDevmajor, 0);
    putOctal(x, kDevminor, 0);
    setChecksum(x);
    out.append(reinterpret_cast<const char*>(x.data()), x.size());
    out += data;
    out.append(static_cast<std::size_t>(blockPadding(static_cast<std::int64_t>(data.size()))),
               '\0');
  }
  Block b{};
  putString(b, kName, toAscii(h.name));
  putString(b, kLinkname, toAscii(h.linkname));
  // Out-of-range numbers become 0 here; a reader takes their real values from the records emitted
  // above.
  putOctal(b, kMode, h.mode);
  putOctal(b, kUid, h.uid);
  putOctal(b, kGid, h.gid);
  putOctal(b, kSize, h.size);
  putOctal(b, kMtime, h.modTime.sec);
  b[kType.off] = static_cast<unsigned char>(h.typeflag);
  setUstar(b);
  putString(b, kUname, toAscii(h.uname));
  putString(b, kGname, toAscii(h.gname));
  putOctal(b, kDevmajor, h.devmajor);
  putOctal(b, kDevminor, h.devminor);
  setChecksum(b);
  out.append(reinterpret_cast<const char*>(b.data()), b.size());
  return out;
}

// ---- TarWriter ----------------------------------------------------------------------

base::Status TarWriter::finishMember() {
  // Each member's content must be complete before padding is written. pad_ is below one block, so
  // zeros covers it.
  if (remaining_ > 0)
    return base::fail(base::Errorf("archive: tar: missed writing %d bytes", remaining_));
  if (pad_ > 0) {
    static const unsigned char zeros[kTarBlock] = {};
    TRY(dst_.write(std::span<const unsigned char>(zeros, static_cast<std::size_t>(pad_))));
    pad_ = 0;
  }
  return base::ok();
}

base::Status TarWriter::writeHeader(const TarHeader& h) {
  if (closed_) return base::fail("archive: tar: write after close");
  TRY(finishMember());
  // Size is checked after the previous member is finished, so this error leaves the archive at a
  // member boundary.
  if (h.size < 0) return base::fail("archive: tar: negative size");
  std::string blocks = encodeTarHeader(h);
  TRY(dst_.write(base::asBytes(blocks)));
  bool headerOnly = h.typeflag == kTypeLink || h.typeflag == kTypeSymlink ||
                    h.typeflag == kTypeDir || h.typeflag == kTypeChar ||
                    h.typeflag == kTypeBlock || h.typeflag == kTypeFifo;
  // Links, directories, devices and FIFOs carry no content, so no writes are accepted and no
  // padding follows even if size is set.
  remaining_ = headerOnly ? 0 : h.size;
  pad_ = blockPadding(remaining_);
  return base::ok();
}

base::Status TarWriter::write(std::span<const unsigned char> data) {
  // An oversized write is refused whole, before anything reaches dst_.
  if (static_cast<std::int64_t>(data.size()) > remaining_)
    return base::fail(ErrWriteTooLong);
  TRY(dst_.write(data));
  remaining_ -= static_cast<std::int64_t>(data.size());
  return base::ok();
}

base::Status TarWriter::close() {
  if (closed_) return base::ok();
  TRY(finishMember());
  // closed_ is set before the two zero blocks are written, so a later close returns ok without
  // writing them again.
  closed_ = true;
  static const unsigned char zeros[2 * kTarBlock] = {};
  return dst_.write(zeros);
}

// ---- TarReader ----------------------------------------------------------------------

base::Result<std::size_t> TarReader::Content::read(std::span<unsigned char> buf) {
  // Reads are capped at the member's remaining bytes, 0 marks the member's end, and a source end
  // before that is ErrUnexpectedEOF.
  if (t_.remaining_ <= 0 || buf.empty()) return 0;
  std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(
      static_cast<std::int64_t>(buf.size()), t_.remaining_));
  std::size_t n = TRY(t_.src_.read(buf.first(want)));
  if (n == 0) return base::fail(base::ErrUnexpectedEOF);
  t_.remaining_ -= static_cast<std::int64_t>(n);
  return n;
}

base::Status TarReader::skipRest() {
  // Discards unread content plus padding; the counters are zeroed before reading.
  std::int64_t skip = remaining_ + pad_;
  remaining_ = 0;
  pad_ = 0;
  unsigned char buf[16 * 1024];
  while (skip > 0) {
    std::size_t want =
        static_cast<std::size_t>(std::min<std::int64_t>(skip, static_cast<std::int64_t>(sizeof buf)));
    std::size_t n = TRY(src_.read(std::span<unsigned char>(buf, want)));
    if (n == 0) return base::fail(base::ErrUnexpectedEOF);
    skip -= static_cast<std::int64_t>(n);
  }
  return base::ok();
}

base::Result<std::string> TarReader::readSpecial(std::int64_t size) {
  if (size < 0 || size > kMaxSpecial) return base::fail(ErrTarHeader);
  std::string data(static_cast<std::size_t>(size), '\0');
  TRY(base::readFull(src_, std::span<unsigned char>(reinterpret_cast<unsigned char*>(data.data()),
                                                     data.size())));
  pad_ = blockPadding(size);
  remaining_ = 0;
  TRY(skipRest());
  return data;
}

base::Result<std::optional<TarHeader>> TarReader::next() {
  if (end_) return std::optional<TarHeader>();
  // Whatever the caller left of the previous member is skipped, so member content need not be
  // read.
  TRY(skipRest());
  PaxRecords pax;
  bool havePax = false;
  std::optional<std::string> longName, longLink;
  for (;;) {
    Block b;
    // A clean end of input at a member boundary ends the archive.
    std::size_t got = 0;
    // Short reads are accumulated; a source end with no bytes at all is the only clean end.
    while (got < b.size()) {
      std::size_t n = TRY(src_.read(std::span<unsigned char>(b.data() + got, b.size() - got)));
      if (n == 0) break;
      got += n;
    }
    if (got == 0 && !havePax && !longName && !longLink) {
      end_ = true;
      return std::optional<TarHeader>();
    }
    // When a pax or long-name block is pending, an empty read also lands here and fails.
    if (got < b.size()) return base::fail(base::ErrUnexpectedEOF);
    // One zero block ends the archive. A second may follow or the input may simply end, but a
    // partial or nonzero second block fails.
    if (isZero(b)) {
      Block second;
      got = 0;
      while (got < second.size()) {
        std::size_t n =
            TRY(src_.read(std::span<unsigned char>(second.data() + got, second.size() - got)));
        if (n == 0) break;
        got += n;
      }
      if (got != 0 && got < second.size()) return base::fail(base::ErrUnexpectedEOF);
      if (got != 0 && !isZero(second)) return base::fail(ErrTarHeader);
      end_ = true;
      return std::optional<TarHeader>();
    }
    // Checksum: unsigned or (historically) signed sum with the field as spaces.
    std::int64_t recorded = TRY(getNumeric(b, kChksum));
    std::int64_t usum = 0, ssum = 0;
    for (std::size_t i = 0; i < b.size(); ++i) {
      unsigned char c = (i >= kChksum.off && i < kChksum.off + kChksum.len) ? ' ' : b[i];
      usum += c;
      ssum += static_cast<signed char>(c);
    }
    if (recorded != usum && recorded != ssum) return base::fail(ErrTarHeader);

    std::string magic = getString(b, Field{kMagic.off, 6});
    std::string version(reinterpret_cast<const char*>(b.data() + kVersion.off), 2);
    bool posix = std::memcmp(b.data() + kMagic.off, "ustar\0", 6) == 0 && version == "00";
    bool gnu = std::memcmp(b.data() + kMagic.off, "ustar ", 6) == 0 && version == std::string(" \0", 2);
    (void)gnu;

    TarHeader h;
    h.typeflag = static_cast<char>(b[kType.off]);
    h.name = getString(b, kName);
    h.linkname = getString(b, kLinkname);
    h.mode = TRY(getNumeric(b, kMode));
    h.uid = TRY(getNumeric(b, kUid));
    h.gid = TRY(getNumeric(b, kGid));
    h.size = TRY(getNumeric(b, kSize));
    h.modTime = base::Time{TRY(getNumeric(b, kMtime)), 0};
    // GNU headers also carry owner names and device numbers, but only POSIX headers use the prefix
    // field.
    if (posix || gnu) {
      h.uname = getString(b, kUname);
      h.gname = getString(b, kGname);
      h.devmajor = TRY(getNumeric(b, kDevmajor));
      h.devminor = TRY(getNumeric(b, kDevminor));
    }
    if (posix) {
      std::string prefix = getString(b, kPrefix);
      // The prefix holds the leading directories of a long ustar name and is joined with a slash.
      if (!prefix.empty()) h.name = prefix + "/" + h.name;
    }
    if (h.size < 0) return base::fail(ErrTarHeader);

    // Records from consecutive extended headers accumulate in pax and apply to the next regular
    // header.
    if (h.typeflag == kTypeXHeader) {
      std::string data = TRY(readSpecial(h.size));
      TRY(parsePaxRecords(data, pax));
      havePax = true;
      continue;
    }
    if (h.typeflag == kTypeGNULongName || h.typeflag == kTypeGNULongLink) {
      std::string data = TRY(readSpecial(h.size));
      auto nul = data.find('\0');
      // Long-name data is cut at its first NUL, and a later block of the same type replaces an
      // earlier one.
      if (nul != std::string::npos) data.resize(nul);
      (h.typeflag == kTypeGNULongName ? longName : longLink) = data;
      continue;
    }
    // GNU long names apply first, so pax path and linkpath records win over them.
    if (longName) h.name = *longName;
    if (longLink) h.linkname = *longLink;
    for (const auto& [k, v] : pax) {
      if (k == "path") {
        h.name = v;
      } else if (k == "linkpath") {
        h.linkname = v;
      } else if (k == "size") {
        // A pax size replaces the header's size and so decides how much content follows.
        h.size = TRY(parseDecimal(v));
        if (h.size < 0) return base::fail(ErrTarHeader);
      } else if (k == "uid") {
        h.uid = TRY(parseDecimal(v));
      } else if (k == "gid") {
        h.gid = TRY(parseDecimal(v));
      } else if (k == "uname") {
        h.uname = v;
      } else if (k == "gname") {
        h.gname = v;
      } else if (k == "mtime") {
        h.modTime = TRY(parsePaxTime(v));
      }
    }
    h.pax = std::move(pax);
    if (h.typeflag == kTypeXGlobalHeader) {
      // Handed to the caller, which decides what to do with it.
      std::string data = TRY(readSpecial(h.size));
      TRY(parsePaxRecords(data, h.pax));
      return std::optional<TarHeader>(std::move(h));
    }
    bool headerOnly = h.typeflag == kTypeLink || h.typeflag == kTypeSymlink ||
                      h.typeflag == kTypeDir || h.typeflag == kTypeChar ||
                      h.typeflag == kTypeBlock || h.typeflag == kTypeFifo;
    // Type alone decides whether content follows: for header-only types remaining_ is 0 whatever
    // size says.
    remaining_ = headerOnly ? 0 : h.size;
    pad_ = blockPadding(remaining_);
    return std::optional<TarHeader>(std::move(h));
  }
}

}  // namespace kelmor::archive
