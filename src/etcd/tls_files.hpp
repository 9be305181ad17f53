#pragma once
// The PEM files of the client's TLS settings: checked when the client is
// built, and read again whenever one has been replaced, so that certificates
// renewed on disk are used by later connections without a restart.
// Private to src/etcd.

#include <grpcpp/security/credentials.h>
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "etcd/client.hpp"

namespace etcd::detail {

// What the files held at one reading: the certificates as OpenSSL read them,
// and gRPC's credentials made of them and of the key, so that gRPC gets
// exactly what was checked. The key itself is kept by gRPC alone; its digest
// tells a renewed key from the one in use.
struct TlsMaterial {
  std::string roots;      // empty: the system's trust store
  std::string certChain;  // empty: no client certificate
  std::array<unsigned char, 32> keyDigest{};
  std::shared_ptr<grpc::ChannelCredentials> credentials;
  uint64_t generation = 0;  // grows with each set taken into use
  // When the client certificate is valid (seconds since the epoch).
  time_t notBefore = 0;
  time_t notAfter = 0;
};

class TlsFiles {
 public:
  // Reads and checks the files that `config` names; nullptr when it names
  // none. Fails, naming the setting, the file and the cause, on a
  // certificate without its key (or the reverse), a file that cannot be
  // read, a file without a PEM certificate (or key), or a key that does not
  // belong to its certificate. No error text holds key material. Only a
  // regular file is read, and opening one never waits (a FIFO named by
  // mistake would hold the caller for good). A key file that the group or
  // others may read gets a warning.
  static lb::Result<std::shared_ptr<TlsFiles>> load(const Config& config);

  // The material to connect with now. First looks whether a file has been
  // replaced or changed since it was last read; if so, reads them all again
  // and takes them into use when they pass the checks, else writes one
  // warning naming the file and keeps the last good material; the files are
  // read again only once one of them changes again. Safe from any thread.
  std::shared_ptr<const TlsMaterial> current();

  // Why no server can accept the client certificate in use at `now`: it
  // has expired, or is not valid yet ("ETCD_CERT \"/f\" expired at
  // 2026-12-17T10:00:00Z"). Nothing when it is in date or there is none.
  // Some servers (etcd 3.4) call either a bad certificate only.
  std::optional<std::string> certificateOutOfDate(time_t now);

  // What tells one version of a file from the next: a rename over it
  // changes the inode, a rewrite in place the size or the times.
  struct Identity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};
    bool operator==(const Identity& other) const;
  };
  struct File {
    std::string setting;  // the variable that names it, for messages
    std::string path;     // empty: not set
    // At the last reading; nothing when nothing was there. A file that was
    // there but could not be opened keeps the identity it had, so that the
    // failure is not met (and reported) again until the file changes.
    std::optional<Identity> seen{};
    mode_t mode = 0;  // of the file read last
  };

 private:
  explicit TlsFiles(File (&&files)[3]);
  bool changedOnDisk() const;

  std::mutex mutex_;
  File files_[3];  // CA, certificate, key
  std::shared_ptr<const TlsMaterial> material_;
};

// TLS credentials trusting `roots` (empty: the system's trust store) and
// presenting `certChain` with `key` (both empty: no client certificate).
std::shared_ptr<grpc::ChannelCredentials> tlsCredentials(const std::string& roots, const std::string& certChain,
                                                         std::string_view key);

}  // namespace etcd::detail
