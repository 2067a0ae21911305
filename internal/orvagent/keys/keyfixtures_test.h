// Public keys made with ssh-keygen for the keys file tests, with the
// fingerprints ssh-keygen -l printed for them.
#pragma once

#include <string>

namespace orv::agent::testkeys {

// The line is type, one space and base64 data, with no comment or newline at the end, so text can
// be put straight after it. Compare through std::string: == on two of these constants compares
// pointers.
inline constexpr const char* kEd25519 =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAII4KLI06l8/1+V3G7vq9ihEEnKnCqCS+NDexj8ERHImA";
// The hash covers the decoded key data, not its text, and is printed as base64 without the closing
// =, so 32 bytes give 43 characters. Replace it together with kEd25519.
inline constexpr const char* kEd25519Fingerprint =
    "SHA256:HSE8xi8gHZyNM4DP49qekd/p0o1QGoL/RKnFGWxQ4Rc";
inline constexpr const char* kEd25519Other =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAICpPBkgCWbovU7o2U4wtnkH0nY0EsFnwQ+MXMqCIkwSZ";
inline constexpr const char* kEd25519OtherFingerprint =
    "SHA256:KkjRXkwFqW2qYj3c84r94Ael3z5XDMAf7QInxgewhik";
// The space ending the first literal is the separator, since adjacent literals join with nothing
// between them. The later splits fall inside the data, where a space would end the key early.
inline constexpr const char* kECDSA256 =
    "ecdsa-sha2-nistp256 "
    "AAAAE2VjZHNhLXNoYTItbmlzdHAyNTYAAAAIbmlzdHAyNTYAAABBBGEsVw0TLBQo89qCWNVA+"
    "TJqK06lANGneP7Z9Enw2cnJaDC3iSekdB1ZmtpMZ77EricNbx+mNXAlpUUGMMu8qWE=";
inline constexpr const char* kECDSA256Fingerprint =
    "SHA256:1kuTn83YWPUzR9/I7dSRUbhDYygV95EZZrv8+jQAZj0";
inline constexpr const char* kECDSA384 =
    "ecdsa-sha2-nistp384 "
    "AAAAE2VjZHNhLXNoYTItbmlzdHAzODQAAAAIbmlzdHAzODQAAABhBB6JZ8SIWleSayENA3TYIOHoPYWO28CDvbU80wD63Z"
    "YMlqfOLTEyDeFbpPAiqDycnj7XxpB3el49I7Yx4pyo2kZESOZpiECtDPgqsV1vc+FD4aPORLiSfWqs03lEF3VN1g==";
inline constexpr const char* kRSA2048 =
    "ssh-rsa "
    "AAAAB3NzaC1yc2EAAAADAQABAAABAQDDPgxXbcUzTPUKIRMXJBdDR0LK4NerU65PYDdwU6vkenNe8MOwhSkrSqS/"
    "PhJyYfgzx9fZ+gbqzP0jrIio230E7c9gb+JVfhL5dXguTgVW4+tP5/"
    "6uEf+BY8hhXfpZXqRZpdXbUXJ+vhoPh8zBHeCV2gpQs6sI28Xtu4uN7vMk1kwMHdLFzNIyTMWqE8u+"
    "x89uDz4ksyRYUqzwZ4xDqtbK4WiccpVvkr+irOZP3EWdvXFEEXZSRBvsV2Hef/"
    "rqTmnHwZr3bwZ4utJqEXWt3YdW+GFYk9JJmCTrxgVlJwkVqLYxqsgtZza8sOXv9SWoiqp7MCvzXuhgi7w5jdJsiMd3";
// The type text is ssh-rsa for an RSA key of whatever size, so a size check has to read the
// modulus from the data.
inline constexpr const char* kRSA2047 =
    "ssh-rsa "
    "AAAAB3NzaC1yc2EAAAADAQABAAABAGaukp5VIQM2WyrA+dHgDUtagVsL8lFN0uM3XQtXeHHLT+K+G2jk9z6U2bM6NkJ8B/"
    "Q/6ofEgXM4pfVaQf+sf+dxrNNQmGvkKSFvuCHccrTTQF/XqxTRWYhELgUxs0SrkcACUGi70evC94U/"
    "N6NAqiYx00H4BjdAWUq0JNUuSdGSQUt/5r/OZcP/K8hP6sUVlohZ/41gJofBzrA5gbem98/"
    "eS6Gwsts1X2hbdrEeUUbLZPw/0lTh9ULfEZ6Bi7Q5eADo5GA+LE2mFM7otEBpG2TOSEML52Xqpamfrz9HS6EPaYVQC/"
    "ON9fa3g35NdJVVtUR6wg3oFfjKHS5jF2TA6r8=";
inline constexpr const char* kRSA3072 =
    "ssh-rsa "
    "AAAAB3NzaC1yc2EAAAADAQABAAABgQCxOS40MuqoPULf+nVKsGE/xm507dqyPvu7C/gi+V+4pV+eU4Ee/"
    "q7aVjdNAG6EoqraGGa2udWf+"
    "klYlvjyyIsLUKNshy1qmhG3IWlLBwRQZoGbJL2sJO5Mzk8zkLFDOh0mTdIFUPIK22iiDHoSKF2NXVQm/uyqHD0/"
    "8fnjRb3TvqgIx2AUqFhwuNn14XbicSv6FRnzhc0tYo893Plw+Rv/CxWjO7kzRggbu39oT9EPPezH2lr/e8Rrf1/"
    "LRegHVvUxsjSH5grSaxWqAEJ5Y00/Jt/"
    "1zcCnnMuDKyAVsNOFEyqrFv7v0Z78HFjPwZ6Ukky2tAVBVjWn8F7WqdQv3lYvPCmnVfnWQzgUW8q/wQMMMd/"
    "S86DAVPXgIruI5RQiKmLZj7CrSm2t/Sj63msL9RLkYniFZwodim/"
    "08w+0YbJFHsjlplKhgc2iKG5HsjekwSj555MZSGmRJECH0uf2j4zbtqfD/"
    "kkagrIr5XJW5OA6y7cXslDzCvxRE0drBaGQLNs=";
inline constexpr const char* kDSA =
    "ssh-dss "
    "AAAAB3NzaC1kc3MAAACBAIRRDGRdeSCLLecuY73tVzjFgEZDkaSGJdWWLkiwwrDz1N5cd2gzz/"
    "Tcxf+"
    "3q3TG2vjA3EWpuDkTDxqUeEjwPMDLOIX1Yl6EAHyrDiDw1cOqmmMiEik544CUW33btq1WGq0e0d9ZilLC5gJ28nHykFHBR"
    "rS98lxK0fZM2BJ5NwSNAAAAFQCewiLu1jDIHkW5Ngv7OLyPHZcZ8QAAAIAEhq36DoyzfQtsECSGYqrp+N+"
    "ldXlPpJdg9vfKMepCvy4lR2PzZR9FJ294mg0Khu1HSJQVPJSmUWIIL41ShU2lScjgWKzGIW8ejpi0ZYnAHapyXQ+N1CBj/"
    "DlsVOpNzi1V2e55EpRQffMIYc0/qcDKKWSeQ+f/TemN2/"
    "JK86ch8QAAAIANQ5952iEX2SbuHHwmrHFTijL5KyF3IfMjrE5wqN9Tqi3G4L+"
    "r4LrUZOrypS2gGNIRKi7JR0SfxV3lBQv7PYkdZDsSEmYY62Q+"
    "rq47DkQEb38kS61LbdWobapQFAeE27m89aH80dSt4km8By4TQHBZIzArt0NMcKVJ2oEuw1lCQA==";
// The type text begins with ssh-ed25519 but names an OpenSSH certificate, which wraps a key in
// signed fields. A prefix match would take it for a plain key, so types have to be compared up to
// the space.
inline constexpr const char* kEd25519Cert =
    "ssh-ed25519-cert-v01@openssh.com "
    "AAAAIHNzaC1lZDI1NTE5LWNlcnQtdjAxQG9wZW5zc2guY29tAAAAIHrQy4fzszWfEeMdnyukDGTJIxsQqvLjRuFNuQPDag"
    "7+AAAAII4KLI06l8/"
    "1+V3G7vq9ihEEnKnCqCS+NDexj8ERHImAAAAAAAAAAAAAAAABAAAAAmlkAAAACAAAAAR1c2VyAAAAAAAAAAD//////////"
    "wAAAAAAAACCAAAAFXBlcm1pdC1YMTEtZm9yd2FyZGluZwAAAAAAAAAXcGVybWl0LWFnZW50LWZvcndhcmRpbmcAAAAAAAA"
    "AFnBlcm1pdC1wb3J0LWZvcndhcmRpbmcAAAAAAAAACnBlcm1pdC1wdHkAAAAAAAAADnBlcm1pdC11c2VyLXJjAAAAAAAAA"
    "AAAAAAzAAAAC3NzaC1lZDI1NTE5AAAAICpPBkgCWbovU7o2U4wtnkH0nY0EsFnwQ+"
    "MXMqCIkwSZAAAAUwAAAAtzc2gtZWQyNTUxOQAAAEB0WwgHLyzBI+5wDD+gMyJmpat+"
    "A8K5NthkJkXYsxb3AiOtVmlslanCKcLeMhcQs7BfxQXxVxdbuCa2ju0pEKgN";

// prefix + key line + suffix, for options and comments around a key.
inline std::string with(const std::string& prefix, const char* key,
                        const std::string& suffix = "") {
  // No separator is added, so callers bring their own spaces: "no-pty " as prefix and " me" as
  // suffix.
  return prefix + key + suffix;
}

// The base64 key data of a "type data" line.
inline std::string dataOf(const char* line) {
  std::string s(line);
  // Cuts after the first space, so a comment behind the data would stay in the result, and leading
  // options would be taken for the type. With no space at all, find gives npos, npos + 1 wraps to
  // 0 and the whole line comes back.
  return s.substr(s.find(' ') + 1);
}

}  // namespace orv::agent::testkeys
