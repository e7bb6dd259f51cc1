/* A PKCS#11 module that is SoftHSM2 with two things watched: each C_Login
 * appends a line to the file LOGIN_SPY_LOG names, and C_GetTokenInfo adds
 * the flags LOGIN_SPY_FLAGS gives (a number), so that a test can count the
 * PIN's tries and play a token that says its next wrong PIN locks it.
 * Everything else is SoftHSM2's own function, as its list gives it.
 *
 * The function list is a version (two bytes, padded to a pointer) and then
 * the functions in the order the PKCS#11 headers fix; C_GetTokenInfo is
 * the 7th and C_Login the 19th. 68 functions in version 2.40. */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

typedef unsigned long CK_RV;
typedef void (*Function)(void);
typedef CK_RV (*LoginFunction)(unsigned long, unsigned long, unsigned char *, unsigned long);
typedef CK_RV (*TokenInfoFunction)(unsigned long, unsigned char *);
enum { kFunctions = 68, kGetTokenInfo = 6, kLogin = 18, kFlagsOffset = 96 };

struct FunctionList {
  unsigned char version[2];
  Function functions[kFunctions];
};

static struct FunctionList spy;
static struct FunctionList *real;

static CK_RV SpyLogin(unsigned long session, unsigned long user, unsigned char *pin,
                      unsigned long length) {
  const char *log = getenv("LOGIN_SPY_LOG");
  if (log != NULL) {
    FILE *file = fopen(log, "a");
    if (file != NULL) {
      fprintf(file, "C_Login user=%lu\n", user);
      fclose(file);
    }
  }
  return ((LoginFunction)real->functions[kLogin])(session, user, pin, length);
}

static CK_RV SpyGetTokenInfo(unsigned long slot, unsigned char *info) {
  CK_RV status = ((TokenInfoFunction)real->functions[kGetTokenInfo])(slot, info);
  const char *flags = getenv("LOGIN_SPY_FLAGS");
  if (status == 0 && flags != NULL) {
    unsigned long value;
    memcpy(&value, info + kFlagsOffset, sizeof value);
    value |= strtoul(flags, NULL, 0);
    memcpy(info + kFlagsOffset, &value, sizeof value);
  }
  return status;
}

CK_RV C_GetFunctionList(struct FunctionList **list) {
  if (real == NULL) {
    void *module = dlopen("/usr/lib/softhsm/libsofthsm2.so", RTLD_NOW | RTLD_LOCAL);
    CK_RV (*get)(struct FunctionList **) =
        module ? (CK_RV (*)(struct FunctionList **))dlsym(module, "C_GetFunctionList") : NULL;
    if (get == NULL || get(&real) != 0) return 0x5; /* CKR_GENERAL_ERROR */
    memcpy(&spy, real, sizeof spy);
    spy.functions[kLogin] = (Function)SpyLogin;
    spy.functions[kGetTokenInfo] = (Function)SpyGetTokenInfo;
  }
  *list = &spy;
  return 0;
}
