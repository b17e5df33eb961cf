// SHA-256 (FIPS 180-4) of a byte buffer, for hashes written in one step with
// the bytes they cover.
#include "corvane/_native/runtime.hpp"

#include <cstdint>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
// On other processors this macro stays undefined, #if reads it as 0, and the portable compress
// handles every block.
#define CV_SHA_NI 1
#endif

namespace cv {
namespace {

// One constant per round, in round order. compress_ni loads them four at a time from &kK[4 * g],
// so they must stay contiguous 32-bit words.
constexpr uint32_t kK[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4,
    0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe,
    0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f,
    0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7,
    0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc,
    0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b,
    0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116,
    0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7,
    0xc67178f2};

// n must stay within 1 to 31, because n = 0 would shift by 32, which is undefined for a 32-bit
// value.
inline uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

void compress(uint32_t h[8], const unsigned char* block) {
  uint32_t w[64];
  for (int i = 0; i < 16; ++i) {
    // Words are read big-endian whatever the host order: bytes 61 62 63 80 (hex) become
    // 0x61626380.
    w[i] = (uint32_t(block[4 * i]) << 24) | (uint32_t(block[4 * i + 1]) << 16) |
           (uint32_t(block[4 * i + 2]) << 8) | uint32_t(block[4 * i + 3]);
  }
  for (int i = 16; i < 64; ++i) {
    uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
    uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  // k holds the eighth working variable, since h already names the state array.
  uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], k = h[7];
  for (int i = 0; i < 64; ++i) {
    uint32_t t1 = k + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + kK[i] + w[i];
    uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
    // The variables shift from the last one back, so each is copied before it is overwritten; e
    // and a come last because they take the new sums.
    k = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  h[0] += a;
  h[1] += b;
  h[2] += c;
  h[3] += d;
  h[4] += e;
  h[5] += f;
  h[6] += g;
  h[7] += k;
}

#if CV_SHA_NI
// The same rounds with the processor's SHA extensions, over whole blocks.
__attribute__((target("sha,sse4.1,ssse3"))) void compress_ni(uint32_t h[8], const unsigned char* p,
                                                             size_t blocks) {
  // Reverses the bytes within each 32-bit lane, giving the same big-endian words that compress
  // builds by hand.
  const __m128i mask = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  __m128i tmp = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&h[0]));
  __m128i state1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&h[4]));
  // The SHA instructions want the state split as ABEF and CDGH, so the two halves of h are
  // regrouped once here and restored after the last block.
  tmp = _mm_shuffle_epi32(tmp, 0xB1);                // CDAB
  state1 = _mm_shuffle_epi32(state1, 0x1B);          // EFGH
  __m128i state0 = _mm_alignr_epi8(tmp, state1, 8);  // ABEF
  state1 = _mm_blend_epi16(state1, tmp, 0xF0);       // CDGH
  for (; blocks; --blocks, p += 64) {
    const __m128i abef = state0, cdgh = state1;
    __m128i w[4];
#pragma GCC unroll 16
    for (int g = 0; g < 16; ++g) {
      if (g < 4) {
        w[g] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * g)), mask);
      }
      __m128i msg = _mm_add_epi32(w[g % 4], _mm_loadu_si128(reinterpret_cast<const __m128i*>(&kK[4 * g])));
      // Two rounds yield the new ABEF, while the old ABEF serves as the new CDGH. The registers
      // therefore swap roles, and the second call below swaps them back.
      state1 = _mm_sha256rnds2_epu32(state1, state0, msg);
      // Finishes the next four schedule words, groups 4 to 15. At g = 3, the alignr picks
      // w[9..12], the i - 7 terms for w[16..19], and msg2 adds the s1 terms.
      if (g >= 3 && g < 15) {
        __m128i& next = w[(g + 1) % 4];
        next = _mm_add_epi32(next, _mm_alignr_epi8(w[g % 4], w[(g + 3) % 4], 4));
        next = _mm_sha256msg2_epu32(next, w[g % 4]);
      }
      // sha256rnds2 reads only the low two lanes, so the upper two words move down for the next
      // two rounds.
      msg = _mm_shuffle_epi32(msg, 0x0E);
      state0 = _mm_sha256rnds2_epu32(state0, state1, msg);
      // Starts the group four places later by adding the s0 terms to the oldest words. It must
      // follow the alignr above, which still needs w[(g + 3) % 4] unchanged.
      if (g >= 1 && g < 13) w[(g + 3) % 4] = _mm_sha256msg1_epu32(w[(g + 3) % 4], w[g % 4]);
    }
    state0 = _mm_add_epi32(state0, abef);
    state1 = _mm_add_epi32(state1, cdgh);
  }
  tmp = _mm_shuffle_epi32(state0, 0x1B);        // FEBA
  state1 = _mm_shuffle_epi32(state1, 0xB1);     // DCHG
  state0 = _mm_blend_epi16(tmp, state1, 0xF0);  // DCBA
  state1 = _mm_alignr_epi8(state1, tmp, 8);     // ABEF
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&h[0]), state0);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&h[4]), state1);
}

bool has_sha_ni() {
  unsigned a, b, c, d;
  if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & bit_SSE4_1) || !(c & bit_SSSE3)) return false;
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  // Leaf 7 reports the SHA extensions in EBX bit 29.
  return (b & (1u << 29)) != 0;
}

// Until its dynamic initializer runs this reads as false, so an earlier call takes the portable
// path and gets the same digest.
const bool kShaNi = has_sha_ni();
#endif

void compress_blocks(uint32_t h[8], const unsigned char* p, size_t blocks) {
#if CV_SHA_NI
  if (kShaNi) {
    compress_ni(h, p, blocks);
    return;
  }
#endif
  for (; blocks; --blocks, p += 64) compress(h, p);
}

}  // namespace

// Writes exactly 64 lowercase digits and no terminating NUL.
void sha256_hex_raw(const unsigned char* p, size_t n, char hex[64]) {
  uint32_t h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                   0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  size_t i = n / 64 * 64;
  compress_blocks(h, p, n / 64);
  unsigned char tail[128] = {};
  const size_t rest = n - i;
  std::memcpy(tail, p + i, rest);
  tail[rest] = 0x80;
  // The 0x80 byte and the 8-byte length need 9 bytes: a rest of 55 just fits one block, 56 needs
  // two.
  const size_t len = rest < 56 ? 64 : 128;
  const uint64_t bits = static_cast<uint64_t>(n) * 8;
  // Stores the bit count big-endian in the final 8 bytes; n = 3 gives 24, so the last byte is
  // 0x18.
  for (int j = 0; j < 8; ++j) tail[len - 1 - j] = static_cast<unsigned char>(bits >> (8 * j));
  compress_blocks(h, tail, len / 64);
  static const char digits[] = "0123456789abcdef";
  for (int j = 0; j < 8; ++j) {
    // The highest nibble comes first, so a word 0x6a09e667 prints as 6a09e667.
    for (int b = 0; b < 8; ++b) hex[8 * j + b] = digits[(h[j] >> (28 - 4 * b)) & 15];
  }
}

}  // namespace cv
