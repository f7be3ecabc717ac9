// The Zym3 layer as one table: a row per call, with its target and the
// arguments it hands over, written in terms of the caller's a1, a2, ...
//
//   ZYM3_FORWARD(name, target, (parameters), (arguments of the target))
//       the function is generated from the row (zym3_forwarders.cpp);
//   ZYM3_OWN(name, target, (parameters))
//       a call with a behaviour of its own (a check, a choice of target, a
//       status turned into success); its body is in zym3_own_rows.cpp.
//
// Defaults spelled in the arguments: 0 the session's partition, 4241 the
// AES key wrap with padding, -1 no hash, 8 the IV length, 80 one token;
// byte(x) and u16(x) narrow; held<T>(v) points at a value that lives for
// the call; handle_partition(h) is the partition of a session handle.
//
// No include guard: the includer defines the two macros.

// ---- application, sessions, login
ZYM3_FORWARD(Zym3Initialize, Zym2Initialize2, (uint32_t *a1), (0, 0, a1))
ZYM3_FORWARD(Zym3OpenSession, Zym2OpenSession2, (uint32_t a1, uint32_t *a2), (a1, a2))
ZYM3_FORWARD(Zym3Shutdown, Zym2Shutdown2, (uint32_t a1), (a1))
ZYM3_FORWARD(Zym3LoginHSM, Zym2LoginHSM4,
             (uint32_t a1, uint32_t a2, const char *a3, uint32_t a4, const uint8_t *a5, uint32_t a6,
              uint32_t *a7),
             (a1, a2, a3, a4, a5, a6, a7))
ZYM3_FORWARD(Zym3LogoutHSM, Zym2LogoutHSM3, (uint32_t a1, uint32_t *a2), (a1, a2))
ZYM3_FORWARD(Zym3GetLoginStatus, Zym2GetLoginStatus, (uint32_t a1, uint32_t *a2), (a1, a2))

// ---- HSM administration and information
ZYM3_FORWARD(Zym3InitHSM, Zym2InitHSMNimbrel, (uint32_t a1, const HsmInitConfig *a2), (a1, a2))
ZYM3_FORWARD(Zym3SetNodeId, Zym2SetNodeId, (uint32_t a1, uint32_t a2), (a1, a2))
ZYM3_OWN(Zym3ZeroizeHSM, Zym2VendorZeroizeHSM, (uint32_t a1, uint8_t a2))
ZYM3_FORWARD(Zym3GetHSMInfo, Zym2GetHSMInfo2, (uint32_t a1, HsmInfo *a2), (a1, a2))
ZYM3_OWN(Zym3GetPartitionInfo, Zym2GetPartitionInfo2,
         (uint32_t a1, PartitionInfo *a2, uint32_t *a3))
ZYM3_FORWARD(Zym3GetPartnSingleKeyHandleHash, Zym2GetPartnSingleKeyHandleHash,
             (uint32_t a1, uint64_t a2, uint8_t a3, uint8_t *a4), (a1, a2, a3, a4))
ZYM3_FORWARD(Zym3GetPartnKeyHandlesHash, Zym2GetPartnKeyHandlesHash,
             (uint32_t a1, uint8_t a2, uint8_t *a3), (a1, a2, a3))

// ---- users and quorum tokens
ZYM3_FORWARD(Zym3CreateUser, Zym2CreateUser2,
             (uint32_t a1, uint32_t a2, const char *a3, uint32_t a4, const uint8_t *a5, uint32_t a6,
              const uint8_t *a7, const uint8_t *a8),
             (a1, a2, a3, a4, a5, a6, a7, a8))
ZYM3_FORWARD(Zym3ChangeUserPswd, Zym2ChangeUserPswd,
             (uint32_t a1, uint32_t a2, const char *a3, uint32_t a4, const uint8_t *a5, uint32_t a6,
              const uint8_t *a7, const uint8_t *a8),
             (a1, a2, a3, a4, a5, a6, a7, a8))
ZYM3_FORWARD(Zym3ListUsers, Zym2ListUsers2,
             (uint32_t a1, uint32_t a2, UserListEntry *a3, uint32_t *a4, uint32_t *a5, uint32_t *a6),
             (a1, a2, a3, a4, a5, a6))
ZYM3_FORWARD(Zym3DeleteUser, Zym2DeleteUser,
             (uint32_t a1, uint32_t a2, const char *a3, uint32_t a4), (a1, a2, a3, byte(a4)))
ZYM3_FORWARD(Zym3GetMValue, Zym2GetMValue, (uint32_t a1, uint8_t a2, uint8_t *a3), (a1, a2, a3))
ZYM3_FORWARD(Zym3SetMValue, Zym2SetMValue, (uint32_t a1, uint8_t a2, uint32_t a3),
             (a1, a2, byte(a3)))
ZYM3_FORWARD(Zym3GetToken, Zym2GetToken,
             (uint32_t a1, uint8_t a2, uint64_t a3, const char *a4, uint8_t *a5, uint32_t *a6,
              uint32_t a7),
             (a1, a2, a3, a4, a5, a6, a7))
ZYM3_FORWARD(Zym3ApproveToken, Zym2ApproveToken,
             (uint32_t a1, const uint8_t *a2, uint16_t a3, const uint8_t *a4, uint16_t a5,
              const ApprovalRecord *a6, uint32_t *a7),
             (a1, a2, a3, a4, a5, a6, a7))
ZYM3_FORWARD(Zym3ListTokens, Zym2ListTokens, (uint32_t a1, uint8_t *a2, uint32_t *a3, uint32_t *a4),
             (a1, a2, a3, a4))
ZYM3_FORWARD(Zym3DeleteToken, Zym2DeleteToken, (uint32_t a1, const uint8_t *a2, uint32_t a3),
             (a1, a2, 80, a3))

// ---- cloning and certificates
ZYM3_FORWARD(Zym3CloneSourceInit, Zym2CloneSourceInit, (uint32_t a1, uint8_t *a2, uint32_t *a3),
             (a1, a2, a3))
ZYM3_FORWARD(Zym3CloneTargetInit, Zym2CloneTargetInit,
             (uint32_t a1, const uint8_t *a2, uint32_t a3, uint8_t *a4, uint32_t *a5),
             (a1, a2, a3, a4, a5))
ZYM3_FORWARD(Zym3CloneSourceStage1, Zym2CloneSourceStage1,
             (uint32_t a1, const uint8_t *a2, uint32_t a3, uint8_t *a4, uint32_t *a5),
             (a1, a2, a3, a4, a5))
ZYM3_FORWARD(Zym3CloneTargetStage1, Zym2CloneTargetStage1,
             (uint32_t a1, const uint8_t *a2, uint32_t a3, uint8_t *a4, uint32_t *a5),
             (a1, a2, a3, a4, a5))
ZYM3_FORWARD(Zym3StoreCert, Zym2StoreCert, (uint32_t a1, uint32_t a2, const uint8_t *a3, uint32_t a4),
             (a1, a2, a3, a4))
ZYM3_FORWARD(Zym3GetCert, Zym2GetCert, (uint32_t a1, uint32_t a2, uint8_t *a3, uint32_t *a4),
             (a1, a2, a3, a4))
ZYM3_FORWARD(Zym3GetCertReq, Zym2GetCertReq, (uint32_t a1, uint8_t *a2, uint32_t *a3),
             (a1, 8, a2, a3))
ZYM3_FORWARD(Zym3GetSourceRandom, Zym2GetSourceRandom, (uint32_t a1, uint8_t *a2), (a1, 0, a2))
ZYM3_FORWARD(Zym3ValidateCert, Zym2ValidateCert,
             (uint32_t a1, const uint8_t *a2, uint32_t a3, const uint8_t *a4, const uint8_t *a5,
              uint32_t a6, uint8_t *a7, uint8_t *a8, uint32_t *a9),
             (a1, 0, a2, a3, a4, a5, a6, a7, a8, a9))
ZYM3_FORWARD(Zym3SourceKeyExchange, Zym2SourceKeyExchange, (uint32_t a1, uint8_t *a2, uint32_t *a3),
             (a1, 0, a2, a3))
ZYM3_FORWARD(Zym3TargetKeyExchange, Zym2TargetKeyExchange,
             (uint32_t a1, const uint8_t *a2, uint32_t a3), (a1, 0, a2, a3))

// ---- backup and restore
ZYM3_FORWARD(Zym3BackupBegin, Zym2BackupBegin, (uint32_t a1, uint32_t a2),
             (a1, 0, handle_partition(a1), 0, 0, byte(a2)))
ZYM3_FORWARD(Zym3BackupEnd, Zym2BackupEnd, (uint32_t a1), (a1, handle_partition(a1), 0))
ZYM3_FORWARD(Zym3BackupConfig, Zym2BackupConfig, (uint32_t a1, uint8_t *a2, uint32_t *a3),
             (a1, 0, a2, a3))
ZYM3_FORWARD(Zym3BackupUsersFromIndex, Zym2BackupUsersFromIndex,
             (uint32_t a1, uint32_t *a2, uint8_t *a3, uint32_t *a4, uint32_t *a5, uint32_t a6),
             (a1, 0, a2, a3, a4, a5, a6))
ZYM3_FORWARD(Zym3BackupUsers, Zym2BackupUsers,
             (uint32_t a1, uint8_t *a2, uint32_t *a3, uint32_t *a4, uint32_t a5),
             (a1, 0, a2, a3, a4, a5))
ZYM3_FORWARD(Zym3BackupKey, Zym2BackupKey, (uint32_t a1, uint64_t a2, uint8_t *a3, uint32_t *a4),
             (a1, 0, a2, a3, a4))
ZYM3_FORWARD(Zym3RestoreBegin, Zym2RestoreBegin,
             (uint32_t a1, uint32_t a2, uint8_t a3, uint32_t a4, uint32_t a5, uint8_t a6),
             (a1, a2, a3, a4, a5, a6))
ZYM3_FORWARD(Zym3RestoreEnd, Zym2RestoreEnd, (uint32_t a1), (a1, handle_partition(a1), 0))
ZYM3_FORWARD(Zym3RestoreConfig, Zym2RestoreConfig, (uint32_t a1, const uint8_t *a2, uint32_t a3),
             (a1, 0, a2, a3))
ZYM3_FORWARD(Zym3RestoreUsersFromIndex, Zym2RestoreUsersFromIndex,
             (uint32_t a1, const uint8_t *a2, uint32_t a3, uint32_t *a4, uint32_t a5, uint8_t a6),
             (a1, 0, a2, a3, a4, a5, a6))
ZYM3_FORWARD(Zym3RestoreUsers, Zym2RestoreUsers,
             (uint32_t a1, const uint8_t *a2, uint32_t a3, uint32_t a4, uint8_t a5),
             (a1, 0, a2, a3, a4, a5))
ZYM3_FORWARD(Zym3RestoreKey, Zym2RestoreKey,
             (uint32_t a1, uint32_t a2, const uint8_t *a3, uint32_t a4, uint64_t *a5),
             (a1, 0, byte(a2), a3, a4, a5))
ZYM3_FORWARD(Zym3StoreKBKShare, Zym2StoreKBKShare, (uint32_t a1, const uint8_t *a2, uint32_t a3),
             (a1, 31, 32, 3, a2, a3, NULL, 0))

// ---- key objects
ZYM3_FORWARD(Zym3ShareKey, Zym2ShareKey,
             (uint32_t a1, uint64_t a2, uint32_t a3, const uint16_t *a4, uint32_t a5, uint32_t *a6),
             (a1, a2, byte(a3), NULL, 0, a4, byte(a5), a6))
ZYM3_FORWARD(Zym3GetKeyInfo, Zym2GetKeyInfo,
             (uint32_t a1, uint64_t a2, uint16_t *a3, uint8_t *a4, uint8_t *a5, uint32_t *a6),
             (a1, a2, NULL, held<uint8_t>(0), a3, a4, a5, a6))
ZYM3_FORWARD(Zym3GetKeyInfo2, Zym2GetKeyInfoWithMValue,
             (uint32_t a1, uint64_t a2, uint16_t *a3, uint8_t *a4, uint8_t *a5, uint8_t *a6,
              uint32_t *a7),
             (a1, a2, NULL, held<uint8_t>(0), a3, a4, a5, a6, a7))
ZYM3_FORWARD(Zym3DeleteKey, Zym2DeleteKey2, (uint32_t a1, uint64_t a2, uint32_t *a3), (a1, a2, a3))
ZYM3_FORWARD(Zym3ExtractMaskedObject, Zym2ExtractMaskedObjectWithUserInfo,
             (uint32_t a1, uint64_t a2, uint8_t *a3, uint32_t *a4, uint32_t *a5),
             (a1, a2, a3, a4, a5))
ZYM3_FORWARD(Zym3InsertMaskedObject, Zym2InsertMaskedObjectWithUserInfo,
             (uint32_t a1, uint64_t *a2, const uint8_t *a3, uint32_t a4, uint32_t *a5),
             (a1, a2, a3, a4, 1, a5))
ZYM3_OWN(Zym3FindKeyCli, ZymFindKey, (FindKeyArgs * a1))
ZYM3_OWN(Zym3FindKey, Zym2FindKeyFromIndexAsCount3,
         (uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4, uint32_t a5, const uint16_t *a6,
          uint8_t a7, const uint8_t *a8, uint32_t a9, const char *a10, uint32_t a11,
          const uint8_t *a12, uint32_t a13, const uint8_t *a14, uint32_t a15, uint64_t *a16,
          uint32_t *a17, uint32_t *a18))
ZYM3_FORWARD(Zym3FindSingleKey, Zym2FindKeyFromIndex5, (uint32_t a1, uint64_t a2, uint32_t *a3),
             (a1, 0, a2, -1, -1, 255, NULL, 0, NULL, 0, NULL, 0, NULL, 0, NULL, 0, NULL, 0, NULL,
              NULL, held<uint32_t>(1), a3))
ZYM3_FORWARD(Zym3FindAllKeys, Zym2FindAllKeysFromIndex,
             (uint32_t a1, uint32_t a2, uint64_t *a3, uint8_t *a4, uint32_t *a5),
             (a1, 0, u16(a2), a3, a4, a5))
ZYM3_OWN(Zym3GetAttribute, Zym2GetAttribute2,
         (uint32_t a1, uint64_t a2, uint32_t a3, uint8_t *a4, uint32_t *a5, uint8_t *a6,
          uint32_t *a7, uint32_t *a8))
ZYM3_OWN(Zym3GetAttributeWithFlags, Zym2GetAttributeWithFlags,
         (uint32_t a1, uint64_t a2, uint32_t a3, uint8_t a4, uint8_t *a5, uint32_t *a6,
          uint8_t *a7, uint32_t *a8, uint32_t *a9, uint8_t a10))
ZYM3_FORWARD(Zym3GetAttribute3, Zym3GetAttributeWithFlags,
             (uint32_t a1, uint64_t a2, uint32_t a3, uint8_t *a4, uint32_t *a5, uint8_t *a6,
              uint32_t *a7, uint32_t *a8, uint8_t a9),
             (a1, a2, a3, 0, a4, a5, a6, a7, a8, a9))
ZYM3_FORWARD(Zym3SetAttribute, Zym2SetAttribute2,
             (uint32_t a1, uint64_t a2, uint32_t a3, const uint8_t *a4, uint32_t a5, uint32_t *a6),
             (a1, a2, a3, a4, a5, NULL, a6))
ZYM3_FORWARD(Zym3ExportPublicKey, Zym2ExportPublicKey2,
             (uint32_t a1, uint64_t a2, uint8_t *a3, uint32_t *a4, uint32_t *a5),
             (a1, a2, a3, a4, a5))

// ---- key generation
ZYM3_FORWARD(Zym3GenerateSymmetricKey, Zym2GenerateSymmetricKey5,
             (uint32_t a1, uint32_t a2, uint32_t a3, const uint16_t *a4, uint8_t a5, uint32_t a6,
              const uint8_t *a7, uint32_t a8, const char *a9, uint32_t a10, uint8_t a11,
              uint8_t a12, uint64_t *a13, uint8_t *a14, uint32_t *a15),
             (a1, a2, a3, NULL, 0, a4, a5, a6, a6, a7, a8, a9, a10, a11, a12, NULL, a13, NULL,
              NULL, a14, a15))
ZYM3_FORWARD(Zym3GenerateSymmetricKey2, Zym2GenerateSymmetricKey5,
             (uint32_t a1, uint32_t a2, uint32_t a3, const uint16_t *a4, uint8_t a5, uint32_t a6,
              uint8_t a7, const uint8_t *a8, uint32_t a9, const char *a10, uint32_t a11,
              uint8_t a12, uint8_t a13, uint64_t *a14, uint8_t *a15, uint32_t *a16),
             (a1, a2, a3, NULL, 0, a4, a5, a6, a7, a8, a9, a10, a11, a12, a13, NULL, a14, NULL,
              NULL, a15, a16))
ZYM3_FORWARD(Zym3GenerateSymmetricKey3, Zym2GenerateSymmetricKey5,
             (uint32_t a1, uint32_t a2, uint32_t a3, const uint16_t *a4, uint8_t a5, uint32_t a6,
              uint8_t a7, const uint8_t *a8, uint32_t a9, const char *a10, uint32_t a11,
              uint8_t a12, uint8_t a13, uint64_t *a14, uint8_t *a15, uint32_t *a16,
              const TemplateExtras *a17),
             (a1, a2, a3, NULL, 0, a4, a5, a6, a7, a8, a9, a10, a11, a12, a13, a17, a14, NULL,
              NULL, a15, a16))
ZYM3_FORWARD(Zym3GenerateKeyPair, Zym2GenerateKeyPair6,
             (uint32_t a1, uint32_t a2, uint32_t a3, int32_t a4, uint32_t a5, const uint16_t *a6,
              uint8_t a7, uint32_t a8, const char *a9, uint32_t a10, const char *a11,
              uint32_t a12, uint8_t a13, uint8_t a14, const uint8_t *a15, uint32_t a16,
              uint64_t *a17, uint64_t *a18, uint8_t *a19, uint32_t *a20),
             (a1, a2, a3, a4, a5, 0, NULL, 0, NULL, NULL, 0, a6, a7, a8, a8, a9, a10, a11, a12,
              a13, a14, a15, a16, NULL, 0, a17, a18, NULL, NULL, a19, a20))
ZYM3_FORWARD(Zym3GenerateKeyPair2, Zym2GenerateKeyPair6,
             (uint32_t a1, uint32_t a2, uint32_t a3, int32_t a4, uint32_t a5, const uint16_t *a6,
              uint8_t a7, uint32_t a8, uint8_t a9, const char *a10, uint32_t a11,
              const char *a12, uint32_t a13, uint8_t a14, uint8_t a15, const uint8_t *a16,
              uint32_t a17, uint64_t *a18, uint64_t *a19, uint8_t *a20, uint32_t *a21),
             (a1, a2, a3, a4, a5, 0, NULL, 0, NULL, NULL, 0, a6, a7, a8, a9, a10, a11, a12, a13,
              a14, a15, a16, a17, NULL, 0, a18, a19, NULL, NULL, a20, a21))
ZYM3_OWN(Zym3GeneratePBEKey2, Zym2GeneratePBEKey3,
         (uint32_t a1, const uint16_t *a2, uint8_t a3, uint8_t a4, uint8_t a5, const uint8_t *a6,
          uint32_t a7, const char *a8, uint32_t a9, const uint8_t *a10, uint32_t a11,
          const uint8_t *a12, uint32_t a13, uint32_t a14, uint32_t a15, uint8_t a16, uint32_t a17,
          uint8_t a18, uint64_t *a19, uint8_t *a20, uint32_t *a21))
ZYM3_FORWARD(Zym3GeneratePBEKey, Zym2GeneratePBEKey3,
             (uint32_t a1, const uint16_t *a2, uint8_t a3, uint32_t a4, const uint8_t *a5,
              uint32_t a6, const char *a7, uint32_t a8, const uint8_t *a9, uint32_t a10,
              const uint8_t *a11, uint32_t a12, uint32_t a13, uint32_t a14, uint8_t a15,
              uint32_t a16, uint8_t a17, uint64_t *a18, uint8_t *a19, uint32_t *a20),
             (a1, NULL, 0, a2, a3, a4, a4, a5, a6, a7, a8, a9, a10, a11, a12, a13, a14, a15, a16,
              a17, a18, a19, a20))
ZYM3_FORWARD(Zym3CreatePublicKey, Zym2CreatePublicKey4,
             (uint32_t a1, uint32_t a2, uint32_t a3, int32_t a4, uint32_t a5, const uint8_t *a6,
              uint32_t a7, const uint16_t *a8, uint8_t a9, uint32_t a10, const char *a11,
              uint32_t a12, uint32_t a13, uint8_t a14, uint64_t *a15, uint32_t *a16),
             (a1, a2, a3, a4, a5, 0, NULL, 0, NULL, a6, a7, NULL, 0, a8, a9, a10, a11, a12,
              byte(a13), a14, NULL, 0, a15, NULL, held<uint32_t>(0), a16))
ZYM3_FORWARD(Zym3GenKeyEncKey, Zym2GenKeyEncKeyNew,
             (uint32_t a1, uint32_t a2, const uint8_t *a3, uint32_t *a4, uint8_t *a5),
             (a1, a2, a3, a4, a5))

// ---- unwrap templates
ZYM3_OWN(Zym3CreateUnwrapTemplate4, Zym3CreateUnwrapTemplateCommon,
         (uint32_t a1, uint32_t a2, uint8_t a3, const uint16_t *a4, uint8_t a5, uint8_t a6,
          uint32_t a7, const uint8_t *a8, uint32_t a9, const char *a10, uint32_t a11,
          uint32_t a12, uint32_t a13, int32_t a14, uint32_t a15, uint8_t a16, uint8_t *a17,
          uint32_t *a18, uint32_t *a19, const TemplateExtras *a20))
// The same checks without an extra-attribute record.
ZYM3_FORWARD(Zym3CreateUnwrapTemplate3, Zym3CreateUnwrapTemplate4,
             (uint32_t a1, uint32_t a2, uint8_t a3, const uint16_t *a4, uint8_t a5, uint8_t a6,
              uint32_t a7, const uint8_t *a8, uint32_t a9, const char *a10, uint32_t a11,
              uint32_t a12, uint32_t a13, int32_t a14, uint32_t a15, uint8_t a16, uint8_t *a17,
              uint32_t *a18, uint32_t *a19),
             (a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11, a12, a13, a14, a15, a16, a17, a18, a19,
              NULL))
ZYM3_FORWARD(Zym3CreateUnwrapTemplate2, Zym3CreateUnwrapTemplateCommon,
             (uint32_t a1, uint32_t a2, uint8_t a3, const uint16_t *a4, uint8_t a5, uint8_t a6,
              const uint8_t *a7, uint32_t a8, const char *a9, uint32_t a10, uint32_t a11,
              uint32_t a12, int32_t a13, uint32_t a14, uint8_t a15, uint8_t *a16, uint32_t *a17,
              uint32_t *a18),
             (a1, a2, a3, a4, a5, a6, a6, a7, a8, a9, a10, a11, a12, a13, a14, a15, a16, a17, a18,
              NULL))
ZYM3_FORWARD(Zym3CreateUnwrapTemplate, Zym3CreateUnwrapTemplateCommon,
             (uint32_t a1, uint32_t a2, uint8_t a3, const uint16_t *a4, uint8_t a5, uint8_t a6,
              const uint8_t *a7, uint32_t a8, const char *a9, uint32_t a10, uint32_t a11,
              uint32_t a12, int32_t a13, uint32_t a14, uint8_t *a15, uint32_t *a16, uint32_t *a17),
             (a1, a2, a3, a4, a5, a6, a6, a7, a8, a9, a10, a11, a12, a13, a14, 1, a15, a16, a17,
              NULL))

// ---- wrap and unwrap
ZYM3_FORWARD(Zym3UnWrapKey, Zym2UnWrapWithTemplate4,
             (uint32_t a1, const uint8_t *a2, uint32_t a3, uint64_t a4, const uint8_t *a5,
              const uint8_t *a6, uint32_t a7, uint32_t a8, uint64_t *a9, uint8_t *a10,
              uint32_t *a11, int32_t *a12, uint8_t a13),
             (a1, a2, a3, a4, a5, 8,
              held(unwrap_args(4241, -1, a6, a7, a8, a9, a10, a11, a12, NULL, held<int32_t>(0),
                              a13))))
ZYM3_OWN(Zym3UnWrapKeyWithCommonTemplate, Zym2UnWrapWithTemplate4,
         (uint32_t a1, uint8_t *a2, uint32_t a3, uint64_t a4, const uint8_t *a5, uint64_t *a6,
          uint8_t *a7, uint32_t *a8, int32_t *a9, uint8_t a10))
ZYM3_FORWARD(Zym3ImportUnWrapKeySeperateMVal, Zym2ImportUnWrapKeySeperateMVal,
             (uint32_t a1, const uint8_t *a2, uint32_t a3, uint64_t a4, const uint8_t *a5,
              const uint8_t *a6, uint32_t a7, uint32_t a8, uint64_t *a9, uint8_t *a10,
              uint32_t *a11, int32_t *a12, uint8_t a13),
             (a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11, a12, a13))
ZYM3_FORWARD(Zym3ImportUnWrapKey, Zym2ImportUnWrapKey,
             (uint32_t a1, const uint8_t *a2, uint32_t a3, uint64_t a4, const uint8_t *a5,
              const uint8_t *a6, uint32_t a7, uint32_t a8, uint64_t *a9, uint8_t *a10,
              uint32_t *a11, int32_t *a12, uint8_t a13),
             (a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11, a12, a13))
ZYM3_FORWARD(Zym3UnWrapKeyWithSize, Zym2UnWrapKeyWithSize,
             (uint32_t a1, uint8_t *a2, uint32_t a3, uint64_t a4, const uint8_t *a5, uint32_t a6,
              uint32_t a7, uint32_t a8, uint32_t a9, const char *a10, uint32_t a11, uint64_t *a12,
              uint8_t a13, uint8_t a14, uint32_t a15, int32_t *a16),
             (a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11, a12, a13, a14, a15, a16))
ZYM3_FORWARD(Zym3WrapKeyWithTemplate, Zym2WrapKey5,
             (uint32_t a1, uint64_t a2, uint64_t a3, const uint8_t *a4, uint8_t *a5, uint32_t *a6,
              void *a7),
             (a1, a2, a3, a4, 4241, -1, 0, a5, a6, 0, a7))
ZYM3_FORWARD(Zym3WrapKey, Zym2WrapKey5,
             (uint32_t a1, uint64_t a2, uint64_t a3, const uint8_t *a4, uint8_t *a5, uint32_t *a6,
              void *a7),
             (a1, a2, a3, a4, 4241, -1, 0, a5, a6, 1, a7))
ZYM3_FORWARD(Zym3ExportWrapKey, Zym2ExportWrapKey,
             (uint32_t a1, uint64_t a2, uint64_t a3, const uint8_t *a4, uint8_t *a5, uint32_t *a6),
             (a1, a2, a3, a4, 4241, 0, a5, a6, 1))
ZYM3_FORWARD(Zym3ExportWrapKeyWithMech, Zym2ExportWrapKey,
             (uint32_t a1, uint64_t a2, uint64_t a3, const uint8_t *a4, uint32_t a5, uint8_t *a6,
              uint32_t *a7),
             (a1, a2, a3, a4, a5, 0, a6, a7, 1))
ZYM3_FORWARD(Zym3WrapHostKey, Zym2WrapHostKey2,
             (uint32_t a1, const uint8_t *a2, uint32_t a3, uint64_t a4, const uint8_t *a5,
              uint8_t *a6, uint32_t *a7, uint32_t *a8),
             (a1, a2, a3, a6, a7, a4, 4241, a5, a8))
ZYM3_FORWARD(Zym3ImportWrapKey, Zym2ImportWrapKey,
             (uint32_t a1, const uint8_t *a2, uint32_t a3, uint64_t a4, const uint8_t *a5,
              uint8_t *a6, uint32_t *a7, uint32_t *a8),
             (a1, a2, a3, a6, a7, a4, 4241, a5, a8))
ZYM3_FORWARD(Zym3UnWrapHostKey, Zym2UnWrapHostKey2,
             (uint32_t a1, const uint8_t *a2, uint32_t a3, uint8_t *a4, uint32_t *a5, uint64_t a6,
              const uint8_t *a7, uint32_t *a8),
             (a1, a2, a3, a4, a5, a6, 4241, a7, a8))
ZYM3_FORWARD(Zym3ExportUnwrapKey, Zym2ExportUnwrapKey,
             (uint32_t a1, const uint8_t *a2, uint32_t a3, uint8_t *a4, uint32_t *a5, uint64_t a6,
              const uint8_t *a7, uint32_t *a8),
             (a1, a2, a3, a4, a5, a6, 4241, a7, a8))
ZYM3_FORWARD(Zym3ExportUnwrapKeyWithMech, Zym2ExportUnwrapKey,
             (uint32_t a1, const uint8_t *a2, uint32_t a3, uint8_t *a4, uint32_t *a5, uint64_t a6,
              uint32_t a7, const uint8_t *a8, uint32_t *a9),
             (a1, a2, a3, a4, a5, a6, a7, a8, a9))

// ---- signatures
ZYM3_FORWARD(Zym3Sign, Zym2Sign2,
             (uint32_t a1, const uint8_t *a2, uint32_t a3, uint64_t a4, uint32_t a5, uint32_t a6,
              uint8_t *a7, uint32_t *a8),
             (a1, a2, a3, a7, a8, a4, a5, a6))
ZYM3_FORWARD(Zym3Verify, Zym2Verify2,
             (uint32_t a1, const uint8_t *a2, uint32_t a3, const uint8_t *a4, uint32_t a5,
              uint64_t a6, uint32_t a7, uint32_t a8),
             (a1, a2, a3, a4, a5, a6, a7, a8))
