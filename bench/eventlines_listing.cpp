// Writes a seeded event listing in the default '|'-separated format and its magnitude file,
// for timing eventlines on a whole catalogue:
//
//   eventlines_listing LISTING MAGNITUDES [LINES] [SEED]     (default 1,000,000 lines, seed 1)
//
// Each line is an event as a catalogue service lists it: identifier, origin time with four
// decimals, latitude, longitude, depth, author, catalogue, contributor, the magnitude field
// (type, value, author) and a region name.
#include <cstdio>
#include <cstdlib>
#include <random>

int main(int argc, char **argv) {
  if (argc < 3 || argc > 5) {
    fprintf(stderr, "Usage: %s LISTING MAGNITUDES [LINES] [SEED]\n", argv[0]);
    return 1;
  }
  long lines = argc > 3 ? strtol(argv[3], nullptr, 10) : 1000000;
  unsigned long seed = argc > 4 ? strtoul(argv[4], nullptr, 10) : 1;
  FILE *listing = fopen(argv[1], "w"), *magnitudes = fopen(argv[2], "w");
  if (listing == nullptr || magnitudes == nullptr) {
    perror("eventlines_listing");
    return 1;
  }
  std::mt19937_64 random(seed);
  std::uniform_real_distribution<double> latitude(-90, 90), longitude(-180, 180), depth(0, 700),
      magnitude(1, 9.5), second(0, 60);
  std::uniform_int_distribution<int> year(1970, 2026), month(1, 12), day(1, 28), hour(0, 23),
      minute(0, 59);
  const char *authors[] = {"ISC", "NEIC", "GCMT", "EMSC", "JMA"};
  const char *regions[] = {"NEAR EAST COAST OF HONSHU, JAPAN", "SOUTHERN CALIFORNIA",
                           "CENTRAL MID-ATLANTIC RIDGE", "FIJI ISLANDS REGION", "NORTHERN CHILE"};
  for (long i = 0; i < lines; i++) {
    // One draw per statement: the order of a call's arguments is unspecified, the listing
    // must not depend on the compiler.
    int y = year(random), mo = month(random), d = day(random), h = hour(random);
    int mi = minute(random);
    double s = second(random), la = latitude(random), lo = longitude(random);
    double de = depth(random), m = magnitude(random);
    const char *author = authors[random() % 5], *region = regions[random() % 5];
    fprintf(listing,
            "%ld | %04d/%02d/%02d %02d:%02d:%07.4f | %.4f | %.4f | %.1f | %s | ISC | %s,%ld | "
            "MW,%.1f,%s | %s\n",
            600000000 + i, y, mo, d, h, mi, s, la, lo, de, author, author, 1000000 + i, m, author,
            region);
    fprintf(magnitudes, "%.1f\n", m);
  }
  if (fclose(listing) != 0 || fclose(magnitudes) != 0) {
    perror("eventlines_listing");
    return 1;
  }
  return 0;
}
