#include "etcd/tls_files.hpp"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <span>
#include <sstream>
#include <utility>
#include <vector>

#include "etcd/log.hpp"
#include "util/quote.hpp"

namespace etcd::detail {
namespace {

// Far above any trust bundle; a path that names something else by mistake
// (a device, a huge file) is refused instead of read without end.
constexpr size_t kMaxFileSize = 4 << 20;
constexpr std::string_view kTrustStore = "/etc/ssl/certs/ca-certificates.crt";

enum Role : size_t { kCa, kCert, kKey };

struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;
using X509Ptr = std::unique_ptr<X509, X509Deleter>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyDeleter>;

// `ETCD_CERT "/etc/lbsyncd/etcd.pem"`: the setting and its file, as messages name them.
std::string settingAndPath(const TlsFiles::File& f) { return f.setting + " " + lb::quote(f.path); }

lb::Error failure(const TlsFiles::File& f, std::string_view cause) {
  return lb::Error(settingAndPath(f) + ": " + std::string(cause));
}

TlsFiles::Identity identityOf(const struct stat& st) {
  return TlsFiles::Identity{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

std::optional<TlsFiles::Identity> identityOnDisk(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return identityOf(st);
}

// Text that may hold a private key: wiped before its memory is given back,
// and never grown by the string itself, which would leave the outgrown
// buffer behind as it was.
class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(size_t capacity) { text_.reserve(capacity); }
  SecretText(SecretText&& other) noexcept : text_(std::exchange(other.text_, {})) {}
  SecretText& operator=(SecretText&& other) noexcept {
    wipe();
    text_ = std::exchange(other.text_, {});
    return *this;
  }
  ~SecretText() { wipe(); }

  const std::string& text() const { return text_; }
  // Makes room for `more` bytes past the end: in a new buffer, the old one wiped.
  void reserveMore(size_t more) {
    if (text_.capacity() - text_.size() >= more) return;
    SecretText bigger(std::max(text_.capacity() * 2, text_.size() + more));
    bigger.text_.append(text_);
    *this = std::move(bigger);
  }
  // The free room past the end, made first (twice the size) when there is
  // none; commit() keeps what was written there.
  std::span<char> room() {
    if (text_.size() == text_.capacity()) reserveMore(text_.capacity());
    used_ = text_.size();
    text_.resize(text_.capacity());  // within the capacity: the buffer stays
    return {text_.data() + used_, text_.size() - used_};
  }
  void commit(size_t written) { text_.resize(used_ + written); }
  void append(const char* data, size_t n) {
    reserveMore(n);
    text_.append(data, n);
  }

 private:
  void wipe() {
    text_.resize(text_.capacity());
    OPENSSL_cleanse(text_.data(), text_.size());
    text_.clear();
  }

  std::string text_;
  size_t used_ = 0;
};

struct FileCloser {
  int fd;
  ~FileCloser() { ::close(fd); }
};

// The file's text, read from the same open file whose identity is recorded,
// so that the identity always describes the text. The identity is taken
// before the open too: when the open fails it stays on record, so that the
// same failure is met again only after the file has changed (a change
// between the two shows as a change at the next look).
lb::Result<SecretText> readFile(TlsFiles::File& f) {
  f.seen = identityOnDisk(f.path);
  // Without O_NONBLOCK, opening a FIFO waits for a writer, for ever.
  const int fd = ::open(f.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return lb::fail(failure(f, std::string("cannot read it: ") + std::strerror(errno)));
  const FileCloser closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return lb::fail(failure(f, std::string("cannot read it: ") + std::strerror(errno)));
  f.seen = identityOf(st);
  f.mode = st.st_mode;
  if (S_ISDIR(st.st_mode)) return lb::fail(failure(f, std::string("cannot read it: ") + std::strerror(EISDIR)));
  if (!S_ISREG(st.st_mode)) return lb::fail(failure(f, "not a regular file"));
  if (static_cast<size_t>(st.st_size) > kMaxFileSize) return lb::fail(failure(f, "larger than 4 MiB"));
  // One byte more than the size, so that the read that finds the end needs no new buffer.
  SecretText text(static_cast<size_t>(st.st_size) + 1);
  for (;;) {
    const std::span<char> room = text.room();
    const ssize_t n = ::read(fd, room.data(), room.size());
    const int err = errno;
    text.commit(n > 0 ? static_cast<size_t>(n) : 0);
    if (n < 0 && err == EINTR) continue;
    if (n < 0) return lb::fail(failure(f, std::string("cannot read it: ") + std::strerror(err)));
    if (n == 0) break;
    if (text.text().size() > kMaxFileSize) return lb::fail(failure(f, "larger than 4 MiB"));
  }
  return text;
}

BioPtr memoryOf(const std::string& text) { return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size()))); }

// Every PEM certificate in the text, in order; blocks of other kinds are skipped.
std::vector<X509Ptr> certificatesIn(const std::string& text) {
  std::vector<X509Ptr> out;
  BioPtr in = memoryOf(text);
  while (X509* x = PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr)) out.emplace_back(x);
  // The read that ended the list leaves "no start line" behind.
  ERR_clear_error();
  return out;
}

// A passphrase is never asked for: OpenSSL would prompt on the terminal.
int noPassphrase(char*, int, int, void*) { return -1; }

KeyPtr keyIn(const std::string& text) {
  BioPtr in = memoryOf(text);
  KeyPtr key(PEM_read_bio_PrivateKey(in.get(), nullptr, noPassphrase, nullptr));
  ERR_clear_error();
  return key;
}

std::string pemOf(const std::vector<X509Ptr>& certs) {
  BioPtr out(BIO_new(BIO_s_mem()));
  for (const X509Ptr& c : certs) PEM_write_bio_X509(out.get(), c.get());
  char* data = nullptr;
  const long n = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

time_t secondsOf(const ASN1_TIME* t) {
  std::tm parts{};
  return ASN1_TIME_to_tm(t, &parts) == 1 ? timegm(&parts) : 0;
}

// "2026-12-17T10:00:00Z"
std::string utcText(time_t t) {
  std::tm parts{};
  gmtime_r(&t, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

// The memory BIO wipes its own buffer when freed.
SecretText pemOf(EVP_PKEY* key) {
  BioPtr out(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(out.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long n = BIO_get_mem_data(out.get(), &data);
  SecretText pem(static_cast<size_t>(n));
  pem.append(data, static_cast<size_t>(n));
  return pem;
}

std::array<unsigned char, 32> digestOf(const std::string& text) {
  std::array<unsigned char, 32> digest{};
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_sha256(), nullptr);
  return digest;
}

// The certificates and the key as they stand are the operator's to
// protect; a key that others may read is worth a word, not a refusal.
void warnIfKeyExposed(const TlsFiles::File& key) {
  if ((key.mode & (S_IRGRP | S_IROTH)) == 0) return;
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(key.mode & 07777));
  note("warn", "etcd TLS key " + lb::quote(key.path) + " is readable by others (mode " + mode + "): keep it 0600");
}

// The system's trust store; empty (gRPC's own roots) when it cannot be read.
const std::string& systemRoots() {
  static const std::string roots = [] {
    std::ifstream in{std::string(kTrustStore)};
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }();
  return roots;
}

// Reads every set file (recording what it read) and checks them together.
lb::Result<TlsMaterial> readAll(TlsFiles::File (&files)[3]) {
  SecretText texts[3];
  std::optional<lb::Error> first;
  for (size_t i = 0; i < 3; ++i) {
    if (files[i].path.empty()) continue;
    // Every file is read even after a failure, so that each one's version
    // is on record and the same failure is not reported again.
    lb::Result<SecretText> text = readFile(files[i]);
    if (text) {
      texts[i] = std::move(*text);
    } else if (!first) {
      first = text.error();
    }
  }
  if (first) return lb::fail(*first);

  TlsMaterial m;
  if (!files[kCa].path.empty()) {
    const std::vector<X509Ptr> roots = certificatesIn(texts[kCa].text());
    if (roots.empty()) return lb::fail(failure(files[kCa], "no PEM certificate in the file"));
    m.roots = pemOf(roots);
  }
  if (files[kCert].path.empty()) {
    m.credentials = tlsCredentials(m.roots, "", "");
    return m;
  }
  const std::vector<X509Ptr> chain = certificatesIn(texts[kCert].text());
  if (chain.empty()) return lb::fail(failure(files[kCert], "no PEM certificate in the file"));
  const KeyPtr key = keyIn(texts[kKey].text());
  if (!key) {
    const bool encrypted = texts[kKey].text().find("ENCRYPTED") != std::string::npos;
    return lb::fail(failure(files[kKey], encrypted ? "the private key is encrypted; give it without a passphrase"
                                                   : "no PEM private key in the file"));
  }
  const bool matches = X509_check_private_key(chain.front().get(), key.get()) == 1;
  ERR_clear_error();
  if (!matches)
    return lb::fail(
        failure(files[kKey], "the key does not belong to the certificate in " + settingAndPath(files[kCert])));
  m.certChain = pemOf(chain);
  m.notBefore = secondsOf(X509_get0_notBefore(chain.front().get()));
  m.notAfter = secondsOf(X509_get0_notAfter(chain.front().get()));
  const SecretText keyPem = pemOf(key.get());
  m.keyDigest = digestOf(keyPem.text());
  m.credentials = tlsCredentials(m.roots, m.certChain, keyPem.text());
  return m;
}

}  // namespace

bool TlsFiles::Identity::operator==(const Identity& other) const {
  return device == other.device && inode == other.inode && size == other.size &&
         modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec &&
         changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
}

TlsFiles::TlsFiles(File (&&files)[3]) {
  for (size_t i = 0; i < 3; ++i) files_[i] = std::move(files[i]);
}

lb::Result<std::shared_ptr<TlsFiles>> TlsFiles::load(const Config& config) {
  File files[3] = {{"ETCD_CACERT", config.caFile}, {"ETCD_CERT", config.certFile}, {"ETCD_KEY", config.keyFile}};
  if (files[kCert].path.empty() != files[kKey].path.empty()) {
    const File& set = files[kCert].path.empty() ? files[kKey] : files[kCert];
    const File& unset = files[kCert].path.empty() ? files[kCert] : files[kKey];
    return lb::fail(failure(set, unset.setting + " is not set"));
  }
  if (files[kCa].path.empty() && files[kCert].path.empty()) return nullptr;
  lb::Result<TlsMaterial> material = readAll(files);
  if (!material) return lb::fail(material.error());
  if (!files[kKey].path.empty()) warnIfKeyExposed(files[kKey]);
  material->generation = 1;
  std::shared_ptr<TlsFiles> loaded(new TlsFiles(std::move(files)));
  loaded->material_ = std::make_shared<const TlsMaterial>(std::move(*material));
  return loaded;
}

bool TlsFiles::changedOnDisk() const {
  for (const File& f : files_) {
    if (!f.path.empty() && identityOnDisk(f.path) != f.seen) return true;
  }
  return false;
}

std::shared_ptr<const TlsMaterial> TlsFiles::current() {
  std::lock_guard lock(mutex_);
  if (!changedOnDisk()) return material_;
  lb::Result<TlsMaterial> renewed = readAll(files_);
  if (!renewed) {
    note("warn", "etcd TLS files not renewed, the last good ones stay in use: " + renewed.error().text());
    return material_;
  }
  if (renewed->roots == material_->roots && renewed->certChain == material_->certChain &&
      renewed->keyDigest == material_->keyDigest) {
    return material_;  // touched, not changed
  }
  renewed->generation = material_->generation + 1;
  material_ = std::make_shared<const TlsMaterial>(std::move(*renewed));
  if (!files_[kKey].path.empty()) warnIfKeyExposed(files_[kKey]);
  std::string which;
  for (const File& f : files_) {
    if (!f.path.empty()) which += (which.empty() ? "" : ", ") + settingAndPath(f);
  }
  note("info", "etcd TLS files renewed for new connections: " + which);
  return material_;
}

std::optional<std::string> TlsFiles::certificateOutOfDate(time_t now) {
  const std::shared_ptr<const TlsMaterial> m = current();
  if (m->certChain.empty()) return std::nullopt;
  if (now > m->notAfter) return settingAndPath(files_[kCert]) + " expired at " + utcText(m->notAfter);
  if (now < m->notBefore) return settingAndPath(files_[kCert]) + " is not valid before " + utcText(m->notBefore);
  return std::nullopt;
}

std::shared_ptr<grpc::ChannelCredentials> tlsCredentials(const std::string& roots, const std::string& certChain,
                                                         std::string_view key) {
  grpc::SslCredentialsOptions options;
  options.pem_root_certs = roots.empty() ? systemRoots() : roots;
  options.pem_cert_chain = certChain;
  options.pem_private_key = key;
  std::shared_ptr<grpc::ChannelCredentials> credentials = grpc::SslCredentials(options);
  // gRPC has taken its own copy.
  options.pem_private_key.resize(options.pem_private_key.capacity());
  OPENSSL_cleanse(options.pem_private_key.data(), options.pem_private_key.size());
  return credentials;
}

}  // namespace etcd::detail
