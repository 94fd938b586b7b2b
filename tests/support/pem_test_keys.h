#pragma once

#include <string_view>

// Private keys made once with the openssl command for tests of key reading and signing; they
// protect nothing.
namespace quenlith::support::pem_keys {

// RSA 2048 bits, PKCS#8.
inline constexpr std::string_view kRsa2048Pkcs8 =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQDJrFUBEv0Q6QXv\n"
    "Ny8FbINBgt5n4TZN30aaU8vqlp8GAPTeyGc0EukMKOKxeFLR6ntG0rv764SEzwzM\n"
    "fULDSClhJU+f+hndCaN+BTg80pc/DXyBDVS9NBglC65KgdRfjZc4HAWUxjyFiVkl\n"
    "Yc4pKZbftg+RqyvJ/FiUF6Xl3zHVwT4DcfA8/R75BxCBuXorAZNzDE9dkTDC6vpY\n"
    "36cy//OnjDSnKYyLOLMtGUD7ggO+MU23pJa8CS0o89Fvn4xlrCWxZeB1htMTi1FV\n"
    "I7k+04TstLdh+gp9V93TztKN2w9nxHG32asjGntFhXCDkhAO4MUbfXUFOdTo9x9V\n"
    "/gQTVHPlAgMBAAECggEAIVa9zqmm8C61bnA+87SWljPeNGoEoibw8v47TZKMw19R\n"
    "G6shdHhT0lDH+PKdLlqG+pRHw0OR6qqXwQ5MBSBextJ2MUoVEHdRcbnHLDbcDe5a\n"
    "0LK1eXmtLCKcM3D2/LzZbMslGQ0UYDbuZ8GdZSyc5mqgdEJJwOBYfFLUeAXHpUA7\n"
    "q7vH/cGzw/mdjllkF+3MAln/zC7qdrymz4yH6Kw+VTEYr/WFDgC+4H0WyiNyJ1Je\n"
    "xeeokxGlxjmm5U2yXF3Mncq7t9D1MmxQbEy7uHVR5qQKQ+zZl5FDD9/lU+stsWQp\n"
    "JC7qDJDbFTqSLsq2k9NwKjZ33PcI6SwPoilc8l+gWQKBgQDpN7xOOcridKNIsRhO\n"
    "7wReU97SVATJDW+EiyAO+wLL5vZtyjHz/bJlawNygsrJEMST6hu5l07X3OAsC1ao\n"
    "/060fDJvggiZIP9E1EMSHzLL0gyxAkt2s7zrDnVwfMoAzEHbQC1tL8NpQV3T9ivg\n"
    "jYE/3lD7sr2WWNGX/iNGyZa0HwKBgQDdX7yKBBn07Y4Kc1GTLBDGJ68dhfasqt62\n"
    "x5K2MxIFE+pfY5okQrgL2bceBqzTTf9FxsQ1mCzqWplEWOGi19RGQmbGkh/TscRc\n"
    "c1WR+IU1xfhj8lisKcGjZZSd8p6/Y3b/LzlZzFSS747isv7wu7Cd0lqw6Wh+Q0f2\n"
    "EJy1u573ewKBgQCR9jEjoGYLT0a2gygcltlcFA/cAXuxPXhzMwPQfGcmqJnI4wha\n"
    "lYhmkxBoRdWW+6icjqPlhv5weavPxRTq1kczDJwgT/kDpbQ+Jr8Hg4EuMXuB+Vaz\n"
    "pxBw6O61hVSEJVJ+X29O69rYcHHB7EtP0iB3kbOLpDWl+FbNUuBPOHHarwKBgH92\n"
    "i1GQkP2E9p8vzQ2HdtURrnO6WdELxZbKjMAZ4ctIr09jQzKTs/Mm1ZgVUdeM9mnP\n"
    "y9PsHhiGN++xmaGw0gnuW80EAA1dMunkgqW8yb6vkZjCxqnClTsm1w6mzx71/2Np\n"
    "ZoU88Il2I/iGBeLIvyXwI8XvbvocdUfKQuEk+aAXAoGAGyEOoJDuAVkCM+SV33q+\n"
    "+tNb4Tih6DHfRxQCtAYhUMTOEapvfBQCZ8Y1e269yUIcvshKIUmcGAszsnwWUPK0\n"
    "PUemrbc0uff9GUSutI55U6u9IQO8prHB8GGn9FgF8J3nqiskPmHkM+aYQj7ROjW8\n"
    "Lcm5sPSt8TziwjVhx9o4Xl4=\n"
    "-----END PRIVATE KEY-----\n";

// the same RSA key, PKCS#1.
inline constexpr std::string_view kRsa2048Pkcs1 =
    "-----BEGIN RSA PRIVATE KEY-----\n"
    "MIIEowIBAAKCAQEAyaxVARL9EOkF7zcvBWyDQYLeZ+E2Td9GmlPL6pafBgD03shn\n"
    "NBLpDCjisXhS0ep7RtK7++uEhM8MzH1Cw0gpYSVPn/oZ3QmjfgU4PNKXPw18gQ1U\n"
    "vTQYJQuuSoHUX42XOBwFlMY8hYlZJWHOKSmW37YPkasryfxYlBel5d8x1cE+A3Hw\n"
    "PP0e+QcQgbl6KwGTcwxPXZEwwur6WN+nMv/zp4w0pymMizizLRlA+4IDvjFNt6SW\n"
    "vAktKPPRb5+MZawlsWXgdYbTE4tRVSO5PtOE7LS3YfoKfVfd087SjdsPZ8Rxt9mr\n"
    "Ixp7RYVwg5IQDuDFG311BTnU6PcfVf4EE1Rz5QIDAQABAoIBACFWvc6ppvAutW5w\n"
    "PvO0lpYz3jRqBKIm8PL+O02SjMNfURurIXR4U9JQx/jynS5ahvqUR8NDkeqql8EO\n"
    "TAUgXsbSdjFKFRB3UXG5xyw23A3uWtCytXl5rSwinDNw9vy82WzLJRkNFGA27mfB\n"
    "nWUsnOZqoHRCScDgWHxS1HgFx6VAO6u7x/3Bs8P5nY5ZZBftzAJZ/8wu6na8ps+M\n"
    "h+isPlUxGK/1hQ4AvuB9FsojcidSXsXnqJMRpcY5puVNslxdzJ3Ku7fQ9TJsUGxM\n"
    "u7h1UeakCkPs2ZeRQw/f5VPrLbFkKSQu6gyQ2xU6ki7KtpPTcCo2d9z3COksD6Ip\n"
    "XPJfoFkCgYEA6Te8TjnK4nSjSLEYTu8EXlPe0lQEyQ1vhIsgDvsCy+b2bcox8/2y\n"
    "ZWsDcoLKyRDEk+obuZdO19zgLAtWqP9OtHwyb4IImSD/RNRDEh8yy9IMsQJLdrO8\n"
    "6w51cHzKAMxB20AtbS/DaUFd0/Yr4I2BP95Q+7K9lljRl/4jRsmWtB8CgYEA3V+8\n"
    "igQZ9O2OCnNRkywQxievHYX2rKretseStjMSBRPqX2OaJEK4C9m3Hgas003/RcbE\n"
    "NZgs6lqZRFjhotfURkJmxpIf07HEXHNVkfiFNcX4Y/JYrCnBo2WUnfKev2N2/y85\n"
    "WcxUku+O4rL+8LuwndJasOlofkNH9hCctbue93sCgYEAkfYxI6BmC09GtoMoHJbZ\n"
    "XBQP3AF7sT14czMD0HxnJqiZyOMIWpWIZpMQaEXVlvuonI6j5Yb+cHmrz8UU6tZH\n"
    "MwycIE/5A6W0Pia/B4OBLjF7gflWs6cQcOjutYVUhCVSfl9vTuva2HBxwexLT9Ig\n"
    "d5Gzi6Q1pfhWzVLgTzhx2q8CgYB/dotRkJD9hPafL80Nh3bVEa5zulnRC8WWyozA\n"
    "GeHLSK9PY0Myk7PzJtWYFVHXjPZpz8vT7B4YhjfvsZmhsNIJ7lvNBAANXTLp5IKl\n"
    "vMm+r5GYwsapwpU7JtcOps8e9f9jaWaFPPCJdiP4hgXiyL8l8CPF7276HHVHykLh\n"
    "JPmgFwKBgBshDqCQ7gFZAjPkld96vvrTW+E4oegx30cUArQGIVDEzhGqb3wUAmfG\n"
    "NXtuvclCHL7ISiFJnBgLM7J8FlDytD1Hpq23NLn3/RlErrSOeVOrvSEDvKaxwfBh\n"
    "p/RYBfCd56orJD5h5DPmmEI+0To1vC3JubD0rfE84sI1YcfaOF5e\n"
    "-----END RSA PRIVATE KEY-----\n";

// RSA 1024 bits, too small.
inline constexpr std::string_view kRsa1024 =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIICdQIBADANBgkqhkiG9w0BAQEFAASCAl8wggJbAgEAAoGBAL3raJfqNvOE6VR2\n"
    "2VNXwCKSFsTUHZKScnXKDdkMCe3yx3MPDf1GuyzuYOobZGUxJ0QVlkVf8xSJfvIn\n"
    "OtpwSMu/4aSOzj69szpv0yTMzA/ipYzc4W7bchWcdcw4SHvhNwVQRBEX8iwsVK/G\n"
    "ZPxaNsP0P2EFKXHk29h+o0rwT17nAgMBAAECgYAa194Vsr4Hl16fWJkJBZsbh8h+\n"
    "E3kGkXpqGZ/xcJkqr6jvI06X4Npt1FeQX0TGZLcnEWIG9jPWUETIFzFjVIGFRIhR\n"
    "xMpmXPF4ZM+ZyJbxop1XsRHJcUd8R23YcSYiVsI4B7f9QZjV9nirBTK5f+Hyo2yO\n"
    "idmUlgvRsnHNhZ4vcQJBAN+WmWdFdKKoa79EpEX9zOyP5zLNFhHZR7OD1ZnK6a/v\n"
    "+9GpDG+MBhQ1Y3VfVgTHtiBhlNavK7lzPtz0lEaGw58CQQDZc1t93f1VuEZEOGyt\n"
    "lnTitjVreATMHSRHBHvNGRHu0rgwT1JUKM6kjiLIMvuFdEpls1kzegNox1+5oTpJ\n"
    "LF+5AkAuNCnZPHIg1tsFOIMV75+0Vvx49AaWg6ccgqbWVCc8c0Q/jEaEmpP7Axld\n"
    "fOkCrd6GDIQ8ZRCNDzKzaFtnw5uTAkA87nIopteh+WzXGOh7C7nc/Smi35KYj2Hm\n"
    "9H6sTeYUgb9S6icrpfOhcKKWbpLEJn3iWYsZPYtPBO7x2Re4AVMhAkAmPAv89DIi\n"
    "obp/Vd7tSDin3fgaT4xRUw1g/jgUy+TXXHve5ckVh6Jm9wezE8k/UARu65yQDS1o\n"
    "51WX7+WTftmk\n"
    "-----END PRIVATE KEY-----\n";

// EC P-256, SEC 1 after its EC PARAMETERS block.
inline constexpr std::string_view kP256Sec1 =
    "-----BEGIN EC PARAMETERS-----\n"
    "BggqhkjOPQMBBw==\n"
    "-----END EC PARAMETERS-----\n"
    "-----BEGIN EC PRIVATE KEY-----\n"
    "MHcCAQEEIE0+SkdF9hYVBs2zzDXljugzNcQVB4Z3kcyZR/3uzeUhoAoGCCqGSM49\n"
    "AwEHoUQDQgAEYiSRRh6xiPM7+HP1dSHdOjbEpuleq7RnyH7oBp7ryxhexEsaI+/m\n"
    "fpFiY6NRrTfgzIfLL0a4nCAyjatdG9bVlw==\n"
    "-----END EC PRIVATE KEY-----\n";

// the same P-256 key, PKCS#8.
inline constexpr std::string_view kP256Pkcs8 =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgTT5KR0X2FhUGzbPM\n"
    "NeWO6DM1xBUHhneRzJlH/e7N5SGhRANCAARiJJFGHrGI8zv4c/V1Id06NsSm6V6r\n"
    "tGfIfugGnuvLGF7ESxoj7+Z+kWJjo1GtN+DMh8svRricIDKNq10b1tWX\n"
    "-----END PRIVATE KEY-----\n";

// the same P-256 key, SEC 1 without its public point.
inline constexpr std::string_view kP256WithoutPublicPoint =
    "-----BEGIN EC PRIVATE KEY-----\n"
    "MDECAQEEIE0+SkdF9hYVBs2zzDXljugzNcQVB4Z3kcyZR/3uzeUhoAoGCCqGSM49\n"
    "AwEH\n"
    "-----END EC PRIVATE KEY-----\n";

// the same P-256 key, SEC 1 encrypted with a passphrase.
inline constexpr std::string_view kP256Encrypted =
    "-----BEGIN EC PRIVATE KEY-----\n"
    "Proc-Type: 4,ENCRYPTED\n"
    "DEK-Info: AES-256-CBC,3D700F687F371355D55A890D3C80236A\n"
    "\n"
    "vXuMAUvJqrsUHQTrFDXzBypsZOn7KzVGZ9wrrg5ra1AJUG8mIqh1H9S0Ajb6luEw\n"
    "WkMBK447QZCOPGQdVZ0YOSQSj3OP/K9SgIsath6NZjj1upvJBsbhaJuzY0zwGVFw\n"
    "zaKfxj/CDVch4vEqAnQFE5Dz26QaAf6fBpe9ARRW1j4=\n"
    "-----END EC PRIVATE KEY-----\n";

// EC P-384, SEC 1.
inline constexpr std::string_view kP384Sec1 =
    "-----BEGIN EC PRIVATE KEY-----\n"
    "MIGkAgEBBDAknqzIqgsYeoHw3bqt6e4smcW36isS1VSjpazR0PY+2G/mMj4iH38k\n"
    "OSDVP+xZMx+gBwYFK4EEACKhZANiAARvxmFC5X1yCGpHOtGpzbtELbt0S0ochbCT\n"
    "U77g5f/ElGlaOAHD8iB2WtPL77dguqIqeISMTcF1HdycDbP1QxXRuH2eygZv5y+G\n"
    "GNiVmSZLs6s8U/xxhYaEk/3Wi2gF2rA=\n"
    "-----END EC PRIVATE KEY-----\n";

// the same P-384 key, PKCS#8.
inline constexpr std::string_view kP384Pkcs8 =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIG2AgEAMBAGByqGSM49AgEGBSuBBAAiBIGeMIGbAgEBBDAknqzIqgsYeoHw3bqt\n"
    "6e4smcW36isS1VSjpazR0PY+2G/mMj4iH38kOSDVP+xZMx+hZANiAARvxmFC5X1y\n"
    "CGpHOtGpzbtELbt0S0ochbCTU77g5f/ElGlaOAHD8iB2WtPL77dguqIqeISMTcF1\n"
    "HdycDbP1QxXRuH2eygZv5y+GGNiVmSZLs6s8U/xxhYaEk/3Wi2gF2rA=\n"
    "-----END PRIVATE KEY-----\n";

// EC P-521, a curve not signed with.
inline constexpr std::string_view kP521 =
    "-----BEGIN EC PRIVATE KEY-----\n"
    "MIHcAgEBBEIAQKEBAOsXZF64gwBDGanIdzrLSBhSo8sKr3TKmLvNPPjK4ohJHiJ6\n"
    "Pce8Q2ZubUEHv8kOUGuT42jfFtB26zICZVygBwYFK4EEACOhgYkDgYYABAEBKnNb\n"
    "AmXtpoGawpi58OOztMaP3ruTNhkUp6mZ0HGY/fm/3B42aiIWB3IyPjlPRT3AV3o0\n"
    "6RM9t35L89SQ+kcsiwFyz92ZpiTEcSOPL07DAePD5M0YeceTMxtnQQ8iV7Xb31sV\n"
    "cr5wSu45CJbvKjf7XPGSybRZ2RNUO5BxOB02MYjusQ==\n"
    "-----END EC PRIVATE KEY-----\n";

// EC secp256k1, a curve not signed with.
inline constexpr std::string_view kSecp256k1 =
    "-----BEGIN EC PRIVATE KEY-----\n"
    "MHQCAQEEIAklHj/IFG7VeqyvC34XV6bw6D32zidcnhBIftkotPXWoAcGBSuBBAAK\n"
    "oUQDQgAEK+pw18pqXkT+MHhuegxh3dNCCY2+v+o1frtsM5ip89K3LbRrt4R/Ngvx\n"
    "MzeDwynmOk0D8WeGKchYzjVE53L99A==\n"
    "-----END EC PRIVATE KEY-----\n";

// Ed25519, a type not signed with.
inline constexpr std::string_view kEd25519 =
    "-----BEGIN PRIVATE KEY-----\n"
    "MC4CAQAwBQYDK2VwBCIEIE4pmX/TZyVFxDV66y8h7t+VU1Zi+us9iryr36Z4w+ED\n"
    "-----END PRIVATE KEY-----\n";

// PKCS#8 encrypted with a passphrase.
inline constexpr std::string_view kPkcs8Encrypted =
    "-----BEGIN ENCRYPTED PRIVATE KEY-----\n"
    "MIHsMFcGCSqGSIb3DQEFDTBKMCkGCSqGSIb3DQEFDDAcBAjpd0JpM//PFgICCAAw\n"
    "DAYIKoZIhvcNAgkFADAdBglghkgBZQMEASoEEMVprs2IT33wGOqwqjHFGaoEgZDh\n"
    "aFd5rxP0CyfOSkLAR2Q3xbv5rdCqhgJBR9zs2o4TAHdRscJTq6d18XwHjFwu1eLy\n"
    "3j4P0jLAi6veSvA+8gn38GwhExqZnwYh4UQuEhDQq2ed5+OR6CYgnPK/Se3rc0jU\n"
    "ffLbLNfsu+vC5xIfZMjkkh6mkUcG6e1zAi6IX4TZ0ZWY6ojYj8Xh6D4s9NHM8c4=\n"
    "-----END ENCRYPTED PRIVATE KEY-----\n";

}  // namespace quenlith::support::pem_keys
