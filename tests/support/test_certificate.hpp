// A self-signed certificate (CN kivo-test, valid until 2126) for tests of certificate handling.
#pragma once

namespace kivo::testing {

// The raw string opens directly on the BEGIN line and keeps its line breaks, so the text can go to
// a PEM reader as it stands. Inline constexpr lets several sources include this header without
// defining the constant twice.
inline constexpr const char* kTestCertificatePem = R"(-----BEGIN CERTIFICATE-----
MIIBgDCCASWgAwIBAgIUINT5Duw3mSe6L9zssa44Tzqp3XYwCgYIKoZIzj0EAwIw
FDESMBAGA1UEAwwJa2l2by10ZXN0MCAXDTI2MTIxNTEwNTY0OFoYDzIxMjYxMTIx
MTA1NjQ4WjAUMRIwEAYDVQQDDAlraXZvLXRlc3QwWTATBgcqhkjOPQIBBggqhkjO
PQMBBwNCAAQ3NLA8SDTWiFxP5VE3MRT4midMq/XMtwx63gUQyQQnVD+cgYcFIcIQ
jnVqYFpq5ynPKZuDBmL1qZarMU5vQqkro1MwUTAdBgNVHQ4EFgQURumgsDBvz2tv
5mVq5W7AsynC1OswHwYDVR0jBBgwFoAURumgsDBvz2tv5mVq5W7AsynC1OswDwYD
VR0TAQH/BAUwAwEB/zAKBggqhkjOPQQDAgNJADBGAiEA88pR4n2Inhd3WM/O1jvI
EKmj/bp15EG6l+WqyoIKC68CIQCz4bBP2riiHNNuiT/3fZ+iXNk4Px3JLIOgYbwj
ndV2cQ==
-----END CERTIFICATE-----
)";

}  // namespace kivo::testing
