// OpenSSL (libssl and libcrypto) opened on first use instead of at every
// start: a command that never speaks TLS nor hashes (`version`, `--help`,
// a node on a plain local link) skips the loader's work on libcrypto, about
// 140 page faults and 1.5 MiB of resident pages. The libraries stay the
// system's shared ones, so their security updates still apply.
//
// Compiled into the two programs only (the libraries and the tests link
// OpenSSL as usual). Every OpenSSL function the program's objects name
// (before the link drops unused sections, which is when the linker decides
// what is needed) is defined here, hidden, as a jump through a slot of
// `dv_tls_slots`. A slot starts at
// a stub that opens the libraries once, fills every slot, and goes on to the
// real function with the caller's registers untouched, so the stubs need no
// knowledge of the functions' signatures. The program then links with
// --as-needed and needs neither library; a function named but missing from
// the list below brings libssl or libcrypto back as a start-up dependency,
// which the program's linking test reports (the link map's "As-needed
// library included" section names the function).
#if defined(__x86_64__) && defined(__linux__)

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

// name, slot
#define DV_TLS_FUNCTIONS(X)                                                             \
  X(BIO_ctrl, 0) X(BIO_ctrl_pending, 1)                                                 \
  X(BIO_free, 2) X(BIO_new_bio_pair, 3)                                                 \
  X(BIO_new_file, 4) X(BIO_new_mem_buf, 5)                                              \
  X(BIO_read, 6) X(BIO_write, 7)                                                        \
  X(CRYPTO_free, 8) X(ERR_clear_error, 9)                                               \
  X(ERR_get_error, 10) X(ERR_lib_error_string, 11)                                      \
  X(ERR_peek_error, 12) X(ERR_peek_last_error, 13)                                      \
  X(ERR_reason_error_string, 14) X(EVP_Digest, 15)                                      \
  X(EVP_DigestFinal_ex, 16) X(EVP_DigestInit_ex, 17)                                    \
  X(EVP_DigestUpdate, 18) X(EVP_EncodeBlock, 19)                                        \
  X(EVP_MD_CTX_free, 20) X(EVP_MD_CTX_new, 21)                                          \
  X(EVP_PKEY_free, 22) X(EVP_PKEY_is_a, 23)                                             \
  X(EVP_sha256, 24) X(OPENSSL_cleanse, 25)                                              \
  X(PEM_read_bio_Parameters, 26) X(PEM_read_bio_PrivateKey, 27)                         \
  X(PEM_read_bio_X509, 28) X(PEM_read_bio_X509_AUX, 29)                                 \
  X(RAND_bytes, 30) X(SSL_CTX_clear_options, 31)                                        \
  X(SSL_CTX_ctrl, 32) X(SSL_CTX_free, 33)                                               \
  X(SSL_CTX_get_cert_store, 34) X(SSL_CTX_get_default_passwd_cb, 35)                    \
  X(SSL_CTX_get_default_passwd_cb_userdata, 36) X(SSL_CTX_get_ex_data, 37)              \
  X(SSL_CTX_get_verify_callback, 38) X(SSL_CTX_get_verify_mode, 39)                     \
  X(SSL_CTX_load_verify_locations, 40) X(SSL_CTX_new, 41)                               \
  X(SSL_CTX_set0_tmp_dh_pkey, 42) X(SSL_CTX_set_default_passwd_cb, 43)                  \
  X(SSL_CTX_set_default_passwd_cb_userdata, 44) X(SSL_CTX_set_default_verify_paths, 45) \
  X(SSL_CTX_set_ex_data, 46) X(SSL_CTX_set_options, 47)                                 \
  X(SSL_CTX_set_verify, 48) X(SSL_CTX_set_verify_depth, 49)                             \
  X(SSL_CTX_use_PrivateKey, 50) X(SSL_CTX_use_PrivateKey_file, 51)                      \
  X(SSL_CTX_use_certificate, 52) X(SSL_CTX_use_certificate_ASN1, 53)                    \
  X(SSL_CTX_use_certificate_chain_file, 54) X(SSL_CTX_use_certificate_file, 55)         \
  X(SSL_accept, 56) X(SSL_connect, 57)                                                  \
  X(SSL_ctrl, 58) X(SSL_free, 59)                                                       \
  X(SSL_get_SSL_CTX, 60) X(SSL_get_error, 61)                                           \
  X(SSL_get_ex_data, 62) X(SSL_get_ex_data_X509_STORE_CTX_idx, 63)                      \
  X(SSL_get_shutdown, 64) X(SSL_get_verify_callback, 65)                                \
  X(SSL_get_verify_mode, 66) X(SSL_new, 67)                                             \
  X(SSL_read, 68) X(SSL_set_bio, 69)                                                    \
  X(SSL_set_ex_data, 70) X(SSL_set_verify, 71)                                          \
  X(SSL_set_verify_depth, 72) X(SSL_shutdown, 73)                                       \
  X(SSL_write, 74) X(TLS_client_method, 75)                                             \
  X(TLS_method, 76) X(TLS_server_method, 77)                                            \
  X(X509_STORE_CTX_get_current_cert, 78) X(X509_STORE_CTX_get_error_depth, 79)          \
  X(X509_STORE_CTX_get_ex_data, 80) X(X509_STORE_add_cert, 81)                          \
  X(X509_check_host, 82) X(X509_check_ip_asc, 83)                                       \
  X(X509_free, 84) X(d2i_PrivateKey_bio, 85)

namespace {
#define DV_TLS_COUNT_ONE(name, slot) +1
constexpr unsigned kFunctions = 0 DV_TLS_FUNCTIONS(DV_TLS_COUNT_ONE);
#undef DV_TLS_COUNT_ONE
constexpr const char* kLibrary = "libssl.so.3";  // libcrypto.so.3 comes with it
}  // namespace

extern "C" {

// The lazy stubs (below, in assembly).
#define DV_TLS_DECLARE_LAZY(name, slot) void dv_tls_lazy_##name();
DV_TLS_FUNCTIONS(DV_TLS_DECLARE_LAZY)
#undef DV_TLS_DECLARE_LAZY

// Where each function's jump goes: its lazy stub until the library is open.
// Read by the jumps without a lock: a slot is one aligned word, written once.
__attribute__((visibility("hidden"))) void* dv_tls_slots[kFunctions] = {
#define DV_TLS_LAZY_ADDRESS(name, slot) reinterpret_cast<void*>(&dv_tls_lazy_##name),
    DV_TLS_FUNCTIONS(DV_TLS_LAZY_ADDRESS)
#undef DV_TLS_LAZY_ADDRESS
};

// Opens the library once and fills every slot; returns the real address of
// function `slot`. Without the library the program cannot go on with what it
// was doing (it needs TLS or a digest): it says why and ends.
__attribute__((visibility("hidden"), used)) void* dv_tls_resolve(unsigned long slot) {
  static std::once_flag once;
  std::call_once(once, [] {
    static constexpr const char* kNames[] = {
#define DV_TLS_NAME(name, slot) #name,
        DV_TLS_FUNCTIONS(DV_TLS_NAME)
#undef DV_TLS_NAME
    };
    void* handle = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* why = ::dlerror();
      std::fprintf(stderr, "deza-vezi: the TLS library (%s) could not be loaded: %s\n", kLibrary,
                   why != nullptr ? why : "unknown error");
      std::fflush(stderr);
      ::_exit(1);
    }
    void* found[kFunctions];
    for (unsigned i = 0; i < kFunctions; ++i) {
      found[i] = ::dlsym(handle, kNames[i]);
      if (found[i] == nullptr) {
        std::fprintf(stderr, "deza-vezi: the TLS library (%s) lacks %s\n", kLibrary, kNames[i]);
        std::fflush(stderr);
        ::_exit(1);
      }
    }
    for (unsigned i = 0; i < kFunctions; ++i) __atomic_store_n(&dv_tls_slots[i], found[i], __ATOMIC_RELEASE);
  });
  return __atomic_load_n(&dv_tls_slots[slot], __ATOMIC_ACQUIRE);
}

}  // extern "C"

// Each function: a hidden global symbol that jumps through its slot, and a
// lazy stub that hands the slot's number to the common resolver in %r11
// (a scratch register no call passes arguments in).
#define DV_TLS_STR2(x) #x
#define DV_TLS_STR(x) DV_TLS_STR2(x)
#define DV_TLS_STUBS(name, slot)                                     \
  asm(".text\n"                                                      \
      ".globl " #name "\n"                                           \
      ".hidden " #name "\n"                                          \
      ".type " #name ", @function\n"                                 \
      ".p2align 4\n" #name ":\n"                                     \
      "  jmp *dv_tls_slots+8*" DV_TLS_STR(slot) "(%rip)\n"           \
      ".size " #name ", .-" #name "\n"                               \
      ".globl dv_tls_lazy_" #name "\n"                               \
      ".hidden dv_tls_lazy_" #name "\n"                              \
      ".type dv_tls_lazy_" #name ", @function\n"                     \
      "dv_tls_lazy_" #name ":\n"                                     \
      "  movl $" DV_TLS_STR(slot) ", %r11d\n"                        \
      "  jmp dv_tls_lazy_common\n"                                   \
      ".size dv_tls_lazy_" #name ", .-dv_tls_lazy_" #name "\n");
DV_TLS_FUNCTIONS(DV_TLS_STUBS)

// Saves every register a call may pass arguments in (%rax carries the count
// of vector registers of a variadic call), resolves, restores, and jumps on.
// On entry %rsp is 8 past a 16-byte boundary (the caller's return address);
// %rbp and eight pushes leave it aligned for the call.
asm(".text\n"
    ".p2align 4\n"
    ".type dv_tls_lazy_common, @function\n"
    "dv_tls_lazy_common:\n"
    "  pushq %rbp\n"
    "  movq %rsp, %rbp\n"
    "  pushq %rdi\n"
    "  pushq %rsi\n"
    "  pushq %rdx\n"
    "  pushq %rcx\n"
    "  pushq %r8\n"
    "  pushq %r9\n"
    "  pushq %rax\n"
    "  pushq %r10\n"
    "  subq $128, %rsp\n"
    "  movdqu %xmm0, 0(%rsp)\n"
    "  movdqu %xmm1, 16(%rsp)\n"
    "  movdqu %xmm2, 32(%rsp)\n"
    "  movdqu %xmm3, 48(%rsp)\n"
    "  movdqu %xmm4, 64(%rsp)\n"
    "  movdqu %xmm5, 80(%rsp)\n"
    "  movdqu %xmm6, 96(%rsp)\n"
    "  movdqu %xmm7, 112(%rsp)\n"
    "  movq %r11, %rdi\n"
    "  call dv_tls_resolve\n"
    "  movq %rax, %r11\n"
    "  movdqu 0(%rsp), %xmm0\n"
    "  movdqu 16(%rsp), %xmm1\n"
    "  movdqu 32(%rsp), %xmm2\n"
    "  movdqu 48(%rsp), %xmm3\n"
    "  movdqu 64(%rsp), %xmm4\n"
    "  movdqu 80(%rsp), %xmm5\n"
    "  movdqu 96(%rsp), %xmm6\n"
    "  movdqu 112(%rsp), %xmm7\n"
    "  addq $128, %rsp\n"
    "  popq %r10\n"
    "  popq %rax\n"
    "  popq %r9\n"
    "  popq %r8\n"
    "  popq %rcx\n"
    "  popq %rdx\n"
    "  popq %rsi\n"
    "  popq %rdi\n"
    "  popq %rbp\n"
    "  jmp *%r11\n"
    ".size dv_tls_lazy_common, .-dv_tls_lazy_common\n");

#endif
