// The start-up self-check of the stack's own address and header parsing.
//
// The call manager runs SipSelfCheck once while it starts, after the process-wide parser, the
// keyword table and the network start-up exist and before any socket or stack thread. Every check
// feeds a fixed vector (SipSelfCheckVectors.h) through the process-wide parser or a parsing
// function and compares the result. A failed check raises the tool library's assertion, caught at
// once: nothing is logged, counted or returned, and every later check still runs. Only the
// assertion hook (tests) and an attached debugger see it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "SipSelfCheckVectors.h"

class CAString;
class CSipEvt;
class CSipParser;
class SipStrList;

// Runs every check once: Contact values (on g_pSipParser), name-addrs and URIs, Record-Route
// values, From tags, Route lists, then four substrings of "12345".
void SipSelfCheck();

int SipCheckUris();
void SipCheckRecordRoute();
void SipCheckFromTag();
int SipCheckRouteList();
// CSipParser::SipCheckContact() runs the Contact vectors on its parser.

// ---- the same routines over a given table (tests feed altered tables) ----

int SipCheckContactVectors(CSipParser& parser, const SipContactVector* vectors, size_t count);
// Writes "Start!!" and "End!!" around the case whose id is kSipFramedUriCase.
int SipCheckUriCases(const SipUriCase* cases, size_t count);
void SipCheckRecordRouteVectors(const SipRecordRouteVector* vectors, size_t count);
void SipCheckFromTagVectors(const SipFromTagVector* vectors, size_t count);
// One list for all vectors, emptied after each; count first, then each entry in list order.
int SipCheckRouteListVectors(const SipRouteListVector* vectors, size_t count);
void SipCheckSubStrs(const SipSubStrCheck* checks, size_t count);

// ---- the services the checks run through ----

// The production table holds the real parser and parsing functions. Tests put a deliberately
// broken one in place to see the checks fail; nothing else changes it.
struct SipCheckServices {
  int (*parseContact)(CSipParser& parser, CSipEvt* msg, const char* text);
  int (*parseUri)(const char* text, char* user, size_t userSize, char* host, size_t hostSize, uint16_t* port);
  int (*parseNameAddr)(const char* text, char* displayName, size_t displaySize, char* uri, size_t uriSize);
  int (*getUserParam)(const char* text, char* value);
  int (*hostPortOf)(const char* text, uint32_t* addr, uint16_t* port, bool skipHeaderName);
  int (*getParamValue)(const char* text, const char* name, char* value);
  int (*parseRouteList)(SipStrList& list, const CAString& value);
  void (*subStr)(const CAString& text, uint32_t first, uint32_t last, CAString& out);
};

// The real services.
SipCheckServices SipRealCheckServices();
// Installs `services` for the checks; returns the table in place before.
SipCheckServices SetSipCheckServices(const SipCheckServices& services);
