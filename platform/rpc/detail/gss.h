// The few MIT GSSAPI calls the NTLM contexts make, with owned handles.
#pragma once

#include <gssapi/gssapi.h>
#include <gssapi/gssapi_ext.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace korva::rpc::detail {

gss_OID GssNtlmMech();
gss_OID GssSpnegoMech();

// "GSS failure text (minor code text)" for logs.
std::string GssErrorText(OM_uint32 major, OM_uint32 minor, gss_OID mech);

// Held around each token step of gss-ntlmssp: where winbind's client library is installed, the
// mechanism asks it for the machine's names through buffers of that library's own, which two
// threads stepping at once overwrite. A step takes microseconds; logons are rare.
std::mutex& GssNtlmStepMutex();

class GssName {
  public:
    GssName() = default;
    ~GssName();
    GssName(const GssName&) = delete;
    GssName& operator=(const GssName&) = delete;
    // false when GSSAPI refuses the name; a name held before is released first.
    bool Import(const std::string& text, gss_OID type);
    gss_name_t get() const { return name_; }

  private:
    gss_name_t name_ = GSS_C_NO_NAME;
};

class GssCred {
  public:
    GssCred() = default;
    ~GssCred();
    GssCred(const GssCred&) = delete;
    GssCred& operator=(const GssCred&) = delete;
    gss_cred_id_t* out() { return &cred_; }
    gss_cred_id_t get() const { return cred_; }

  private:
    gss_cred_id_t cred_ = GSS_C_NO_CREDENTIAL;
};

class GssContext {
  public:
    GssContext() = default;
    ~GssContext();
    GssContext(const GssContext&) = delete;
    GssContext& operator=(const GssContext&) = delete;
    gss_ctx_id_t* out() { return &ctx_; }
    gss_ctx_id_t get() const { return ctx_; }
    void Reset();

  private:
    gss_ctx_id_t ctx_ = GSS_C_NO_CONTEXT;
};

// This side's NTLM credential for `name` (usage GSS_C_INITIATE or GSS_C_ACCEPT), with one element
// of gss-ntlmssp's credential store, `key` = `value`. False with GSSAPI's reason in *error.
bool AcquireNtlmCredential(gss_name_t name, gss_cred_usage_t usage, const char* key,
                           const char* value, GssCred* cred, std::string* error);

// Copies a GSSAPI output buffer into `out` and releases it.
void TakeBuffer(gss_buffer_desc* buffer, std::vector<uint8_t>* out);

// The exported session key of an established context (GSS_C_INQ_SSPI_SESSION_KEY).
std::optional<std::vector<uint8_t>> GssSessionKey(gss_ctx_id_t context);

}  // namespace korva::rpc::detail
