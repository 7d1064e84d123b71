#include "platform/rpc/detail/gss.h"

#include <gssapi/gssapi_ext.h>

#include <cstdlib>
#include <cstring>

namespace korva::rpc::detail {

namespace {

gss_OID_desc ntlmMech = {10, const_cast<char*>("\x2b\x06\x01\x04\x01\x82\x37\x02\x02\x0a")};
gss_OID_desc spnegoMech = {6, const_cast<char*>("\x2b\x06\x01\x05\x05\x02")};

// gss-ntlmssp reads its NTLM level from LM_COMPAT_LEVEL whenever a context starts. It is fixed
// once, while the library is loaded and before any exchange can run, because changing the
// environment later races with every thread that reads it. Level 3 (the library's own default,
// used when the variable is missing) makes its initiator answer with NTLMv2 only, whatever the
// user's environment asked for; its acceptor then refuses NTLMv1, which the server checks itself
// where a service lets it in.
[[maybe_unused]] const bool kNtlmLevelFixed = [] {
    const char* level = std::getenv("LM_COMPAT_LEVEL");
    if (level && std::strcmp(level, "3") != 0)
        setenv("LM_COMPAT_LEVEL", "3", 1);
    return true;
}();

std::string StatusText(OM_uint32 code, int type, gss_OID mech) {
    std::string text;
    OM_uint32 minor = 0, more = 0;
    do {
        gss_buffer_desc buffer = GSS_C_EMPTY_BUFFER;
        if (GSS_ERROR(gss_display_status(&minor, code, type, mech, &more, &buffer)))
            break;
        if (!text.empty())
            text += "; ";
        text.append(static_cast<const char*>(buffer.value), buffer.length);
        gss_release_buffer(&minor, &buffer);
    } while (more != 0);
    return text;
}

}  // namespace

gss_OID GssNtlmMech() {
    return &ntlmMech;
}
gss_OID GssSpnegoMech() {
    return &spnegoMech;
}

bool AcquireNtlmCredential(gss_name_t name, gss_cred_usage_t usage, const char* key,
                           const char* value, GssCred* cred, std::string* error) {
    gss_key_value_element_desc element{key, value};
    gss_key_value_set_desc store{1, &element};
    gss_OID_set_desc mechs{1, GssNtlmMech()};
    OM_uint32 minor = 0;
    const OM_uint32 major = gss_acquire_cred_from(&minor, name, GSS_C_INDEFINITE, &mechs, usage,
                                                  &store, cred->out(), nullptr, nullptr);
    if (!GSS_ERROR(major))
        return true;
    *error = GssErrorText(major, minor, GssNtlmMech());
    return false;
}

std::string GssErrorText(OM_uint32 major, OM_uint32 minor, gss_OID mech) {
    std::string text = StatusText(major, GSS_C_GSS_CODE, GSS_C_NO_OID);
    if (minor != 0)
        text += " (" + StatusText(minor, GSS_C_MECH_CODE, mech) + ")";
    return text;
}

GssName::~GssName() {
    OM_uint32 minor = 0;
    if (name_ != GSS_C_NO_NAME)
        gss_release_name(&minor, &name_);
}

bool GssName::Import(const std::string& text, gss_OID type) {
    OM_uint32 minor = 0;
    if (name_ != GSS_C_NO_NAME)
        gss_release_name(&minor, &name_);
    gss_buffer_desc buffer{text.size(), const_cast<char*>(text.data())};
    return gss_import_name(&minor, &buffer, type, &name_) == GSS_S_COMPLETE;
}

GssCred::~GssCred() {
    OM_uint32 minor = 0;
    if (cred_ != GSS_C_NO_CREDENTIAL)
        gss_release_cred(&minor, &cred_);
}

GssContext::~GssContext() {
    Reset();
}

void GssContext::Reset() {
    OM_uint32 minor = 0;
    if (ctx_ != GSS_C_NO_CONTEXT)
        gss_delete_sec_context(&minor, &ctx_, GSS_C_NO_BUFFER);
    ctx_ = GSS_C_NO_CONTEXT;
}

void TakeBuffer(gss_buffer_desc* buffer, std::vector<uint8_t>* out) {
    const auto* bytes = static_cast<const uint8_t*>(buffer->value);
    out->assign(bytes, bytes + buffer->length);
    OM_uint32 minor = 0;
    gss_release_buffer(&minor, buffer);
}

std::optional<std::vector<uint8_t>> GssSessionKey(gss_ctx_id_t context) {
    OM_uint32 minor = 0;
    gss_buffer_set_t set = GSS_C_NO_BUFFER_SET;
    if (GSS_ERROR(
            gss_inquire_sec_context_by_oid(&minor, context, GSS_C_INQ_SSPI_SESSION_KEY, &set)) ||
        set == GSS_C_NO_BUFFER_SET || set->count < 1) {
        gss_release_buffer_set(&minor, &set);
        return std::nullopt;
    }
    const auto* bytes = static_cast<const uint8_t*>(set->elements[0].value);
    std::vector<uint8_t> key(bytes, bytes + set->elements[0].length);
    gss_release_buffer_set(&minor, &set);
    return key;
}

std::mutex& GssNtlmStepMutex() {
    static std::mutex m;
    return m;
}

}  // namespace korva::rpc::detail
