// What keeps one user of the privileged helper from holding up the others: how many connections
// each kind of user may hold, how long a request may take to arrive, and the polkit question,
// asked beside the helper's loop (pkcheck as a child, watched by its pidfd, with a deadline)
// about the very process that connected (its pidfd).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace orvikvpn::helper {

// Connections at one time, all users together.
inline constexpr std::size_t kMostConnections = 64;
// Of those, kept for root: everyone else together holds at most kMostConnections - kRootSlots.
inline constexpr std::size_t kRootSlots = 8;
// Users outside the group together hold at most this many: the rest are kept for members.
inline constexpr std::size_t kMostOutsiderConnections = 32;
// One user other than root holds at most this many.
inline constexpr std::size_t kMostPerUser = 16;
// One user outside the group holds at most this many connections that polkit has not let in yet.
inline constexpr std::size_t kMostUnauthorizedPerUser = 4;
// A whole request (up to its line end) must come within this time of the connection's opening or
// of the answer to its previous request. A connection that holds nothing (no tunnel, no install,
// no question being asked for it) and sends nothing or half a line is closed after it.
inline constexpr int kRequestDeadlineMs = 10000;
// How long polkit may take to answer before the asker counts as refused.
inline constexpr int kPolkitDeadlineMs = 10000;

// Milliseconds of the monotonic clock.
long long nowMs();

// The text of a small file under /proc (its first KiB), or the empty text when it cannot be
// read.
std::string procText(const std::string& path);

// Who holds a connection, as far as the limits care.
enum class Standing { Root, Member, Outsider };

struct Holder {
    uid_t uid = 0;
    Standing standing = Standing::Outsider;
    bool authorized = false; // an outsider whom polkit has let in
};

// Why a new connection of that user may not be kept beside the current ones; empty when it may.
std::string admissionRefusal(const std::vector<Holder>& current, uid_t uid, Standing standing);

// The process that connected: its pidfd (from the kernel's SO_PEERPIDFD, or opened on its pid
// where the kernel has no such option) and its start time, read while that pidfd shows it alive.
struct PeerProcess {
    pid_t pid = 0;
    unsigned long long startTime = 0; // clock ticks after boot; 0 when unknown
    int pidfd = -1;
    bool fromKernel = false; // the pidfd came with the connection (SO_PEERPIDFD)
};

// Of the connection's peer (socket), whose credentials named pid.
PeerProcess peerProcess(int socket, pid_t pid);
// Whether the process is still the one that connected: alive, and with the same start time.
bool stillTheSame(const PeerProcess& peer);
void release(PeerProcess& peer);

// A polkit question under way: pkcheck, asked without letting it ask the user anything.
struct PolkitQuestion {
    pid_t child = -1;
    int pidfd = -1; // readable once pkcheck has ended
    long long deadline = 0;
};

// Starts pkcheck about the process (its pid, start time and uid) for the action; nothing when it
// cannot be asked (no pkcheck, no process).
std::optional<PolkitQuestion> askPolkit(const PeerProcess& peer, uid_t uid, const char* action);
// The answer of a question whose pkcheck has ended: whether polkit authorized the process.
bool polkitAnswer(PolkitQuestion& question);
// Ends a question that is no longer wanted or has run out of time.
void abandon(PolkitQuestion& question);

} // namespace orvikvpn::helper
