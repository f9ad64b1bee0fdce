// Linked into every fuzz target, never into the tests or the program: its
// presence tells the PKCS#12 readers of an instrumented toolkit to clamp the
// key derivation rounds an input asks for (see r_p12_int.h).
extern "C" {
extern const int halv_fuzz_clamp_kdf_rounds;
const int halv_fuzz_clamp_kdf_rounds = 1;
}
