// Text-table entries of the People and Account views.

export const peopleEnglish: Record<string, string> = {
  "people.eyebrow": "Consent-based collaborators",
  "people.title": "People",
  "people.hero": "Requests stay pending until the invited person explicitly accepts or rejects them.",
  "people.invite": "Invite by code",
  "people.sendRequest": "Send a People request",
  "people.incoming": "Incoming requests",
  "people.outgoing": "Outgoing pending",
  "people.accepted": "Accepted collaborators",
  "people.accept": "Accept",
  "people.reject": "Reject",
  "people.pending": "Pending",
  "people.requestStopped": "Request stopped",

  "account.eyebrow": "Identity and access",
  "account.title": "Account",
  "account.hero": "Profile, providers, sessions, devices, and recovery stay behind the native secure boundary.",
  "account.signInSafe": "Sign in safely",
  "account.continueBrowser": "Continue in system browser",
  "account.linkedProviders": "Linked providers",
  "account.sessions": "Sessions",
  "account.devices": "Devices",
  "account.delete": "Delete account",
};

export const peopleKorean: Record<string, string> = {
  "people.eyebrow": "동의 기반 협업자",
  "people.hero": "요청은 초대받은 사람이 직접 수락하거나 거절할 때까지 대기 상태로 남습니다.",
  "people.invite": "코드로 초대",
  "people.sendRequest": "People 요청 보내기",
  "people.incoming": "받은 요청",
  "people.outgoing": "응답 대기 중인 보낸 요청",
  "people.accepted": "수락된 협업자",
  "people.accept": "수락",
  "people.reject": "거절",
  "people.pending": "대기 중",
  "people.requestStopped": "요청이 중단되었습니다",

  "account.eyebrow": "신원 및 접근",
  "account.hero": "프로필, 로그인 제공자, 세션, 기기와 복구는 모두 네이티브 보안 경계 안에서 처리됩니다.",
  "account.signInSafe": "안전하게 로그인",
  "account.continueBrowser": "시스템 브라우저에서 계속",
  "account.linkedProviders": "연결된 로그인 제공자",
  "account.sessions": "세션",
  "account.devices": "기기",
  "account.delete": "계정 삭제",
};
