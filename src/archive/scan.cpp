/*
 * Reads an archive as a chain of readers. The source passes through a cancellation check and a
 * peek buffer, is decrypted unless it begins with a compression signature, then is decompressed
 * and walked member by member as tar. After the tar terminator the decompressed stream may hold
 * only zero bytes, and the plain stream is read to its end before the decoder is closed. Validate
 * runs this over a file while discarding member content. DecryptFile decrypts into a temporary
 * file beside the destination, syncs and validates it, then publishes it.
 */
#include "archive/scan.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "archive/names.hpp"
#include "base/format.hpp"
#include "fsutil/file_info.hpp"
#include "fsutil/files.hpp"
#include "logger/progress.hpp"

namespace kelmor::archive {

base::Result<std::size_t> PlainReader::read(std::span<unsigned char> buf) {
  if (decrypted_) return decrypted_->read(buf);
  return buffered_->read(buf);
}

base::Result<std::unique_ptr<PlainReader>> plainWith(const base::Context& ctx,
                                                     crypt::Decryptor* decryptor,
                                                     base::Reader& src,
                                                     const base::SecretBuffer& passphrase) {
  // Each stage is built on the one before it and owned through unique_ptr, so their addresses stay
  // fixed when p is moved or returned.
  auto p = std::unique_ptr<PlainReader>(new PlainReader());
  p->cancel_ = std::make_unique<CancelReader>(src, ctx);
  p->buffered_ = std::make_unique<BufReader>(*p->cancel_, kPeekBufferSize);
  // peek leaves the three bytes in the buffer, so whichever stage reads next still sees them.
  auto head = TRY(p->buffered_->peek(3));
  if (signatureKind(head)) return p;
  if (decryptor != nullptr) {
    p->decrypted_ = TRY(decryptor->decrypt(ctx, *p->buffered_, passphrase));
  } else {
    p->decrypted_ = TRY(crypt::decrypt(ctx, *p->buffered_, passphrase));
  }
  return p;
}

base::Status drain(base::Reader& r) {
  std::vector<unsigned char> buf(base::kCopyBufferSize);
  for (;;) {
    std::size_t n = TRY(r.read(buf));
    if (n == 0) return base::ok();
    // Zero bytes after the terminator are accepted as padding; any nonzero byte fails the scan.
    for (std::size_t i = 0; i < n; ++i)
      if (buf[i] != 0) return base::fail("archive: unexpected bytes after tar terminator");
  }
}

base::Status eachMember(const base::Context& ctx, base::Reader& stream, const MemberFunc& fn) {
  TarReader tar(stream);
  for (;;) {
    // Cancellation is checked before each header, and SafeName rejects a member before fn sees it.
    TRY(ctx.err());
    auto h = TRY(tar.next());
    if (!h) break;
    TRY(SafeName(h->name));
    TRY(fn(*h, tar.content()));
  }
  return drain(stream);
}

base::Result<std::string> scanWith(const base::Context& ctx, Decoder* decoder,
                                   crypt::Decryptor* decryptor, base::Reader& src,
                                   const base::SecretBuffer& passphrase, const MemberFunc& fn) {
  auto plain = TRY(plainWith(ctx, decryptor, src, passphrase));
  DefaultDecoder builtin;
  // builtin lives on this frame and dec reads from *plain, so both must outlive the member walk
  // and finishScan.
  Decompressed dec = TRY((decoder ? decoder : &builtin)->Decompress(ctx, *plain));
  TRY(eachMember(ctx, *dec.reader, fn));
  return finishScan(*plain, dec);
}

base::Result<std::string> finishScan(base::Reader& plain, Decompressed& dec) {
  std::vector<unsigned char> buf(base::kCopyBufferSize);
  for (;;) {
    // Remaining plain bytes are discarded; the decoder is closed only after the plain stream is
    // exhausted.
    std::size_t n = TRY(plain.read(buf));
    if (n == 0) break;
  }
  TRY(dec.reader->close());
  return dec.kind;
}

base::Result<std::string> Scan(const base::Context& ctx, base::Reader& src,
                               const base::SecretBuffer& passphrase, const MemberFunc& fn) {
  return scanWith(ctx, nullptr, nullptr, src, passphrase, fn);
}

namespace {

base::Result<base::Fd> openRead(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::fail(fsutil::pathError("open", path, errno));
  return base::Fd(fd);
}

// Finishes a meter on every exit.
struct MeterScope {
  logger::Progress meter;
  ~MeterScope() { meter.Finish(); }
};

std::int64_t fileSize(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? static_cast<std::int64_t>(st.st_size) : logger::kNoTotal;
}

// Removes a temporary file on every exit unless released.
struct TempFile {
  std::string path;
  ~TempFile() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

}  // namespace

base::Result<std::pair<std::string, base::Fd>> createTemp(const std::string& dir) {
  std::string tmpl = fsutil::joinPath(dir.empty() ? "." : dir, ".kelmor-XXXXXX");
  // mkstemp rewrites the X characters in place, so it needs a mutable NUL-terminated copy, and the
  // final path is read back from buf.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  int fd = ::mkstemp(buf.data());  // 0600
  if (fd < 0) return base::fail(fsutil::pathError("create temporary file in", dir, errno));
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return std::pair<std::string, base::Fd>(std::string(buf.data()), base::Fd(fd));
}

base::Result<std::string> Validate(const base::Context& ctx, const std::string& path,
                                   const base::SecretBuffer& passphrase) {
  base::Fd fd = TRY(openRead(path));
  base::FdReader raw(fd.get(), ctx);
  // The meter wraps the raw descriptor reader, so progress counts bytes of the file as stored,
  // before decryption and decompression.
  MeterScope meter{logger::StartProgress(ctx, "Validating archive", fileSize(fd.get()))};
  logger::ProgressReader in(raw, meter.meter);
  // One buffer is reused for every member. Reading each member to its end pushes every byte
  // through decompression and decryption.
  std::vector<unsigned char> buf(base::kCopyBufferSize);
  return Scan(ctx, in, passphrase, [&](const TarHeader&, base::Reader& content) -> base::Status {
    for (;;) {
      std::size_t n = TRY(content.read(buf));
      if (n == 0) return base::ok();
    }
  });
}

base::Result<std::string> DecryptFile(const base::Context& ctx, const std::string& input,
                                      const std::string& output,
                                      const base::SecretBuffer& passphrase) {
  base::Fd fd = TRY(openRead(input));
  base::FdReader raw(fd.get(), ctx);
  MeterScope meter{logger::StartProgress(ctx, "Decrypting", fileSize(fd.get()))};
  logger::ProgressReader counted(raw, meter.meter);
  CancelReader in(counted, ctx);
  auto plain = TRY(crypt::decrypt(ctx, in, passphrase));
  // The temporary file is created in the destination's directory, or the input's when output is
  // empty, which matches dest's directory in that case.
  std::string dir = fsutil::dirName(output.empty() ? input : output);
  auto [tmpPath, tmpFd] = TRY(createTemp(dir));
  // TempFile unlinks the partial file on any early return. It is declared after tmpFd, so it is
  // destroyed before the descriptor.
  TempFile tmp{tmpPath};
  base::FdWriter out(tmpFd.get());
  TRY(base::copy(out, *plain, ctx));
  // Syncing before close makes the data durable before it is validated and published.
  if (::fsync(tmpFd.get()) != 0) return base::fail(fsutil::pathError("sync", tmpPath, errno));
  TRY(tmpFd.close());
  // The temporary file holds the compressed plain stream, which starts with a signature, so
  // Validate passes it through undecrypted and an empty passphrase suffices.
  std::string kind = TRY(Validate(ctx, tmpPath, base::SecretBuffer()));
  std::string dest = output;
  if (dest.empty()) {
    // Any kind other than xz or gzip is named as bzip2.
    std::string suffix = kind == kXz ? ".tar.xz" : kind == kGzip ? ".tar.gz" : ".tar.bz2";
    dest = fsutil::joinPath(fsutil::dirName(input), Stem(input) + suffix);
  }
  TRY(fsutil::Publish(tmpPath, dest));
  // Clearing the path keeps the published file from being unlinked.
  tmp.path.clear();
  return kind;
}

}  // namespace kelmor::archive
