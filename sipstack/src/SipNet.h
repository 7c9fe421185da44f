// Host addresses for the SIP stack's message thread.
//
// Peer-supplied host names (Via, Contact, Record-Route) must never block the thread that
// processes messages. A literal IPv4 address is converted directly and never looked up. A name
// is looked up on a resolver thread of its own; the caller waits at most the resolve deadline,
// and answers (and failures) are kept in a small cache so that the same name does not cost the
// wait again.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

constexpr uint32_t kSipAddrNone = 0xFFFFFFFFu;

// A dotted IPv4 text as the classic address conversion reads it ("10.0.0.1", also "10.1" and
// hex parts). True and the address in network order when the text is such a literal.
bool SipParseIpLiteral(const char* text, uint32_t* addr);

// The address of a host text in network order: "" gives kSipAddrNone; a literal converts
// directly; a name comes from the cache or from a lookup bounded by the deadline, and gives
// kSipAddrNone when it fails or does not answer in time (the lookup then goes on in the
// background and fills the cache).
uint32_t SipResolveHost(const char* host);

// The address of a host text without waiting: true with the address (kSipAddrNone for a name
// that failed) when it is a literal or its answer is known; false while the name is being looked
// up (the lookup is started when it is not yet under way).
bool SipResolveHostNoWait(const char* host, uint32_t* addr);

// On the calling thread, SipResolveHost never waits: a name whose answer is not known gives
// kSipAddrNone at once and is looked up in the background. The message thread runs so.
void SipSetResolveNoWait(bool on);

// The dotted text of an IPv4 address held in network order.
std::string SipDottedAddr(uint32_t addr);

// Settings and test seams of the resolver.
void SetSipResolveDeadline(uint32_t ms);  // default 250 ms
uint32_t SipResolveDeadline();
// The lookup the resolver thread runs; null restores the system lookup. Gives kSipAddrNone on
// failure. Clears the cache.
void SetSipNameLookup(std::function<uint32_t(const std::string&)> lookup);
void SipResolverClearCache();
// Number of lookups handed to the resolver thread so far (tests).
uint64_t SipResolverLookupCount();

// The host's own address as dotted text: the configured text when one was set, else the network
// helpers' local address, else the first IPv4 address of an interface that is up and not
// loopback, else "127.0.0.1".
std::string SipLocalIpStr();
// Sets the address text that SipLocalIpStr gives ("" returns to the interface choice).
void SetSipLocalIpStr(const std::string& text);
