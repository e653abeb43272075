// The signed Linux installer, as the client's self-update and the privileged helper check it:
//   <installer bytes> <DER CMS signature, detached, over the installer bytes>
//   <length of the CMS signature: 8 bytes, big-endian> "ORVIKSIG"
// The CMS signer must be exactly the publisher's certificate (a PEM file); certificates inside
// the signature are not looked at. scripts/sign-installer.sh makes such a file.
#pragma once

#include <cstdint>
#include <string>

namespace orvikvpn::installer {

// Trailer marker of a signed installer.
inline constexpr char kMagic[] = "ORVIKSIG";

// An in-memory file (named "update.run") with the bytes of fd, sealed against every change
// (writes, growing, shrinking, and further seals) and executable by its owner: what is checked
// and started is this copy, which nobody can change. -1 with error set.
int sealedCopy(int fd, std::string& error);
// sealedCopy in its steps: an empty in-memory file, then the bytes of fd copied into it (at most
// `most` of them: a larger file is refused) and the seals set.
int emptyCopy(std::string& error);
bool fillAndSeal(int copy, int fd, uint64_t most, std::string& error);
// Whether the copy carries every seal fillAndSeal sets.
bool isSealed(int copy);

// True when the file behind fd carries a valid signature of the publisher whose certificate is
// in certificateFile, covering every byte before it (read in pieces, never held in memory);
// otherwise false and error says why, in words for the user.
bool verify(int fd, const std::string& certificateFile, std::string& error);

} // namespace orvikvpn::installer
