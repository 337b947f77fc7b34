#pragma once
// Our own POSIX tar (pax) writer and reader. The writer's bytes are a storage format:
// the same headers always give the same blocks. The reader returns every pax record and
// never reads past the end-of-archive blocks, so the caller can check what follows.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/io.hpp"
#include "base/time.hpp"

namespace kelmor::archive {

inline constexpr std::size_t kTarBlock = 512;

inline constexpr char kTypeReg = '0';
inline constexpr char kTypeRegA = '\0';
inline constexpr char kTypeLink = '1';
inline constexpr char kTypeSymlink = '2';
inline constexpr char kTypeChar = '3';
inline constexpr char kTypeBlock = '4';
inline constexpr char kTypeDir = '5';
inline constexpr char kTypeFifo = '6';
inline constexpr char kTypeXHeader = 'x';
inline constexpr char kTypeXGlobalHeader = 'g';
inline constexpr char kTypeGNULongName = 'L';
inline constexpr char kTypeGNULongLink = 'K';

using PaxRecords = std::map<std::string, std::string>;

struct TarHeader {
  char typeflag = kTypeReg;
  std::string name;
  std::string linkname;
  std::int64_t mode = 0;  // permission bits plus 04000, 02000, 01000
  std::int64_t uid = 0;
  std::int64_t gid = 0;
  std::int64_t size = 0;
  base::Time modTime{0, 0};
  std::string uname;
  std::string gname;
  std::int64_t devmajor = 0;
  std::int64_t devminor = 0;
  // Writing: extra records (the basic keys are derived from the fields and ignored here).
  // Reading: every record of the member's extended header.
  PaxRecords pax;
};

// Writes a pax archive into dst (borrowed; close() does not close it).
class TarWriter {
 public:
  explicit TarWriter(base::Writer& dst) : dst_(dst) {}
  base::Status writeHeader(const TarHeader& h);
  // Content of the current member, at most its declared size in all.
  base::Status write(std::span<const unsigned char> data);
  // Pads the last member and writes the two end-of-archive blocks.
  base::Status close();

 private:
  base::Status finishMember();
  base::Writer& dst_;
  std::int64_t remaining_ = 0;
  std::int64_t pad_ = 0;
  bool closed_ = false;
};

// The header blocks (extended header included) that TarWriter writes for h.
std::string encodeTarHeader(const TarHeader& h);

// Reads members from src (borrowed). After next() has reported the end, src is positioned
// just after the end-of-archive blocks.
class TarReader {
 public:
  explicit TarReader(base::Reader& src) : src_(src), content_(*this) {}
  // The next member's header, or nullopt at the end of the archive.
  base::Result<std::optional<TarHeader>> next();
  // The current member's content; reads end at its size.
  base::Reader& content() { return content_; }

 private:
  class Content : public base::Reader {
   public:
    explicit Content(TarReader& t) : t_(t) {}
    base::Result<std::size_t> read(std::span<unsigned char> buf) override;

   private:
    TarReader& t_;
  };
  base::Status skipRest();
  base::Result<std::string> readSpecial(std::int64_t size);

  base::Reader& src_;
  Content content_;
  std::int64_t remaining_ = 0;
  std::int64_t pad_ = 0;
  bool end_ = false;
};

extern const base::Error ErrTarHeader;  // "archive: invalid tar header"
// More content than the member's header declared.
extern const base::Error ErrWriteTooLong;  // "archive: tar: write too long"

// A pax time value ("1700000000.5") as written by formatPaxTime.
std::string formatPaxTime(const base::Time& t);
base::Result<base::Time> parsePaxTime(std::string_view s);

}  // namespace kelmor::archive
