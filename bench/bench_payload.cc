/*
 * Builds the benchmark's JSON messages as plain strings and carries timing data inside them.
 * Capability, ActionReply and Payload each give Fill a head and a tail, and Fill supplies the
 * records and padding between. Payload leaves zeroed digit fields at fixed offsets; StampPayload
 * overwrites them and ReadStamp takes them out again, so neither needs a JSON parser.
 */
#include "bench_payload.h"

#include <time.h>

#include <cstdio>
#include <cstring>

namespace svbench {
namespace {

constexpr char kPrefix[] = "{\"quilCommData\":{\"commCmd\":2055,\"seq\":";
constexpr size_t kSeqOffset = sizeof kPrefix - 1;
constexpr size_t kSeqDigits = 10;
constexpr char kTsKey[] = ",\"ts\":";
// The prefix is 38 bytes, so the sequence digits fill bytes 38 to 47, the key takes 6, and the
// time digits fill 54 to 73.
constexpr size_t kTsOffset = kSeqOffset + kSeqDigits + sizeof kTsKey - 1;
constexpr size_t kTsDigits = 20;

// Works from the last digit back and pads with zeros, so the width never changes: 42 in ten digits
// is 0000000042. No terminator is written.
void WriteDigits(char* at, uint64_t value, size_t digits) {
  for (size_t i = digits; i-- > 0;) {
    at[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

bool ReadDigits(const char* at, size_t digits, uint64_t* value) {
  uint64_t v = 0;
  for (size_t i = 0; i < digits; i++) {
    if (at[i] < '0' || at[i] > '9') return false;
    v = v * 10 + static_cast<uint64_t>(at[i] - '0');
  }
  *value = v;
  return true;
}

// Fills body with readings records until fewer than a record's bytes are
// left, then closes it with a pad string so the whole text is exactly size.
std::string Fill(std::string head, const char* tail, size_t size) {
  std::string text = std::move(head);
  size_t tailLength = std::strlen(tail);
  const size_t padOverhead = std::strlen("],\"pad\":\"\"");
  char record[96];
  for (int i = 0;; i++) {
    int n = std::snprintf(record, sizeof record,
                          "%s{\"n\":\"sensor-%03d\",\"v\":%d.%02d,\"u\":\"degC\",\"ok\":%s}",
                          i == 0 ? "" : ",", i % 1000, 15 + i % 20, (i * 37) % 100,
                          i % 3 ? "true" : "false");
    // Room for pad and tail is reserved before a record is accepted. For Payload(128) the head is
    // 87 bytes and the first record 50; with 10 and 2 more that makes 149, so no record goes in
    // and 29 x bytes fill the gap. The size must cover head, overhead and tail, or the text comes
    // out longer.
    if (text.size() + static_cast<size_t>(n) + padOverhead + tailLength > size) break;
    text += record;
  }
  text += "],\"pad\":\"";
  while (text.size() + 1 + tailLength < size) text += 'x';
  text += '"';
  text += tail;
  return text;
}

}  // namespace

bool ParseShape(const std::string& text, DevIdShape* shape) {
  if (text == "real") *shape = DevIdShape::kReal;
  else if (text == "worst") *shape = DevIdShape::kWorst;
  else return false;
  return true;
}

const char* ShapeName(DevIdShape shape) { return shape == DevIdShape::kReal ? "real" : "worst"; }

std::string DevId(DevIdShape shape, int i) {
  // Scrambled high digits, then the index in five hex digits, which keeps the
  // ids distinct; the worst shape appends a '0' to every one.
  int length = 12 + i % 5;
  int high = length - 5 - (shape == DevIdShape::kWorst ? 1 : 0);
  uint64_t mixed = static_cast<uint64_t>(i + 1) * 0x9E3779B97F4A7C15ull;
  // Cuts the number to exactly the hex digits left for it, so the printed width holds. For i = 0,
  // real gives f4a7c15 and 00000; worst gives 4a7c15, 00000 and the final 0, also 12 digits.
  mixed &= (1ull << (4 * high)) - 1;
  char text[32];
  std::snprintf(text, sizeof text, "%0*llx%05x%s", high, static_cast<unsigned long long>(mixed),
                static_cast<unsigned>(i) & 0xFFFFFu, shape == DevIdShape::kWorst ? "0" : "");
  return text;
}

std::string ServiceName(int i) {
  char text[32];
  std::snprintf(text, sizeof text, "bench-service-%05d", i);
  return text;
}

std::string Topic(const std::string& devID, const char* kind) {
  return "/korrit/admin/" + devID + "/" + kind;
}

std::string Announcement(const std::string& name) {
  return "{\"quilCommData\":{\"type\":\"Service\",\"hostname\":\"" + name + "\",\"status\":1}}";
}

std::string Capability(size_t size) {
  return Fill("{\"quilCommData\":{\"commCmd\":2052,\"infoSpec\":{\"sensors\":[", "}}}", size);
}

std::string ActionReply(size_t size) {
  return Fill("{\"quilCommData\":{\"commCmd\":524,\"response\":200,\"readings\":[", "}}", size);
}

std::string Heartbeat() { return "{\"quilCommData\":{\"commCmd\":130,\"status\":1}}"; }

std::string Payload(size_t size) {
  if (size < kMinPayload) size = kMinPayload;
  std::string head = kPrefix;
  head.append(kSeqDigits, '0');
  head += kTsKey;
  head.append(kTsDigits, '0');
  head += ",\"readings\":[";
  return Fill(head, "}}", size);
}

void StampPayload(char* payload, uint32_t seq, uint64_t sendNs) {
  WriteDigits(payload + kSeqOffset, seq, kSeqDigits);
  WriteDigits(payload + kTsOffset, sendNs, kTsDigits);
}

bool ReadStamp(const char* payload, size_t length, uint32_t* seq, uint64_t* sendNs) {
  // Checked first, so that a message shorter than 74 bytes is not read past its end.
  if (length < kTsOffset + kTsDigits) return false;
  uint64_t s = 0;
  if (!ReadDigits(payload + kSeqOffset, kSeqDigits, &s)) return false;
  if (!ReadDigits(payload + kTsOffset, kTsDigits, sendNs)) return false;
  *seq = static_cast<uint32_t>(s);
  return true;
}

uint64_t NowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

}  // namespace svbench
