/*
 * Processor features: the processor's identification read once into ten
 * 32-bit feature words and a family code, single-bit queries over them, and
 * the primitives that reach CPUID and XGETBV.
 *
 * Feature bit n is bit (n mod 32) of word (n / 32):
 *   word 0 leaf 1 ECX, 1 leaf 1 EDX, 2 leaf 0x80000001 ECX, 3 leaf 0x80000001 EDX,
 *   4 leaf 0xC0000001 EDX, 5 leaf 7.0 EBX, 6 leaf 7.0 ECX, 7 leaf 0xD.0 EAX,
 *   8 leaf 0xD.0 EDX, 9 leaf 7.0 EDX.
 */
#ifndef R_CPU_H
#define R_CPU_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define R_CPU_FEATURE_WORDS 10
#define R_CPU_FEATURE_BITS (R_CPU_FEATURE_WORDS * 32)

/* Family code while the cache has not been filled. */
#define R_CPU_FAMILY_UNKNOWN 0xFFFF

/* Feature bits the implementation choosers test. */
#define R_CPU_FEATURE_SSE3 0
#define R_CPU_FEATURE_PCLMULQDQ 1
#define R_CPU_FEATURE_SSSE3 9
#define R_CPU_FEATURE_SSE41 19
#define R_CPU_FEATURE_SSE42 20
#define R_CPU_FEATURE_AES 25
#define R_CPU_FEATURE_AVX 28
#define R_CPU_FEATURE_RDRAND 30
#define R_CPU_FEATURE_TSC 36
#define R_CPU_FEATURE_MMX 55
#define R_CPU_FEATURE_SSE2 58
#define R_CPU_FEATURE_SSE4A 70
#define R_CPU_FEATURE_PADLOCK_ACE 135
#define R_CPU_FEATURE_PADLOCK_ACE2 137
#define R_CPU_FEATURE_PADLOCK_PHE 139
#define R_CPU_FEATURE_PADLOCK_PMM 141
#define R_CPU_FEATURE_BMI1 163
#define R_CPU_FEATURE_AVX2 165
#define R_CPU_FEATURE_BMI2 168
#define R_CPU_FEATURE_AVX512F 176
#define R_CPU_FEATURE_ADX 179
#define R_CPU_FEATURE_AVX512IFMA 181
#define R_CPU_FEATURE_SHA 189
#define R_CPU_FEATURE_AVX512BW 190
#define R_CPU_FEATURE_AVX512VL 191
#define R_CPU_FEATURE_VAES 201
#define R_CPU_FEATURE_VPCLMULQDQ 202
#define R_CPU_FEATURE_SSE_STATE 225
#define R_CPU_FEATURE_AVX_STATE 226
#define R_CPU_FEATURE_AVX512_OPMASK_STATE 230

/* CPUID: for leaf 0xFFFFFFFF answers 5 (CPUID exists) without executing it;
 * otherwise runs CPUID(leaf, subleaf) into out {EAX, EBX, ECX, EDX} and
 * returns 0. */
int ri_cpu_cpuid(uint32_t leaf, uint32_t subleaf, uint32_t out[4]);

/* XGETBV of the given extended control register (EDX:EAX). Only valid when
 * the processor reports OSXSAVE. */
uint64_t ri_cpu_xgetbv(uint32_t reg);

/* Reads the processor into up to count words (words beyond count are neither
 * read nor written) and returns the family code. */
uint32_t r_cpu_features_probe(uint32_t *words, int count);

/* Zeroes count words, then probes. */
uint32_t r_cpu_features_read(uint32_t *words, int count);

/* Probes into the cache when refresh is non-zero or the cache is unfilled,
 * then copies min(count, 10) cached words to out (when out is given and
 * count is positive). Returns the cached family code. */
uint32_t r_cpu_features_get(uint32_t *out, int count, int refresh);

/* 1 when the feature bit is set in the cache (filled on first use), else 0;
 * bits above 319 give 0 without probing. */
int r_cpu_feature_test(uint32_t bit);

/* A number that changes whenever the cache changes (probe, override, mask;
 * filled on first use): a choice made from the features stays right while
 * the number stays the same. */
uint32_t r_cpu_features_generation(void);

/* Overwrites the cached family code and the first min(count, 10) words. */
void r_cpu_features_set(uint32_t family, const uint32_t *words, int count);

/*
 * Masking seam: bits set in the first min(count, 10) mask words are reported
 * as absent by the cache, now and after every later probe into the cache,
 * until r_cpu_features_mask_clear. Lets a caller (tests, a configured module)
 * run every implementation chooser as if those features were missing.
 * r_cpu_features_probe and r_cpu_features_read always report the processor.
 */
void r_cpu_features_mask_set(const uint32_t *mask, int count);

/* Removes the mask and reads the processor into the cache again. */
void r_cpu_features_mask_clear(void);

#ifdef __cplusplus
}
#endif

#endif
