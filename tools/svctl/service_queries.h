// What svctl reads from the library: the service list and a capability,
// whole however long they are.
#ifndef SVCTL_SERVICE_QUERIES_H
#define SVCTL_SERVICE_QUERIES_H

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// The library's list text, {"Service":{"e":[{"n":"a"},...]} }.
std::string QueryList();

// The names in a list text; the library escapes names, so the text is JSON.
std::vector<std::string> ListNames(std::string_view text);

// True when the library lists NAME (announced, ready or not).
bool IsListed(const std::string &name);

// Reads a ready service's capability into *out; false when it is not ready.
// knownLength is the length of its latest capability event, 0 if unknown.
bool ReadCapability(const std::string &name, size_t knownLength,
                    std::string *out);

#endif  // SVCTL_SERVICE_QUERIES_H
