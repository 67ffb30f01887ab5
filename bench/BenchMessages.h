// The message shapes that the benchmarks carry, one definition for all of
// them so that their figures speak of the same messages: the parameters of
// a typical sync message (about a dozen, of every type) and of a batch of
// 1,000 records of five fields each. Each benchmark wraps them in the
// message dictionary it needs.
//
// Plain functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/plist/PlistValue.h"

inline Plist benchTypicalParams() {
  using P = PlistValue;
  std::vector<uint8_t> digest(64);
  for (size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<uint8_t>(i);
  return P::dictionary({
      {"Library", P::string("5F2A9C1E-7D44-4B1A-9E0C-3A6B8D2F1C77")},
      {"Entity", P::string("contacts")},
      {"Anchor", P::string("a9f3")},
      {"Count", P::integer(17)},
      {"Total", P::integer(123456789)},
      {"Offset", P::integer(-3)},
      {"Progress", P::real(0.75)},
      {"Complete", P::boolean(false)},
      {"Modified", P::date(730989296.0)},
      {"Digest", P::data(std::move(digest))},
      {"Fields", P::array({P::string("name"), P::string("phone"), P::string("email")})},
      {"Options", P::dictionary({{"Batch", P::integer(100)}, {"Reset", P::boolean(true)}})},
  });
}

inline Plist benchBatchParams() {
  using P = PlistValue;
  static const char* const kKinds[] = {"alpha", "beta", "gamma"};
  P::ArrayItems records;
  records.reserve(1000);
  for (int i = 0; i < 1000; ++i) {
    records.push_back(P::dictionary({
        {"ID", P::integer(i)},
        {"Name", P::string("record " + std::to_string(i))},
        {"Score", P::real(i / 7.0)},
        {"Active", P::boolean(i % 2 == 0)},
        {"Kind", P::string(kKinds[i % 3])},
    }));
  }
  return P::dictionary({{"Records", P::array(std::move(records))}});
}
