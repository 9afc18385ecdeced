// Text-table entries of the Device Capability view and the start-up capability sync.

export const capabilityEnglish: Record<string, string> = {
  "capability.autoScanning": "Scanning default plugin folders…",
  "capability.autoPublishing": "Syncing device capability…",
  "capability.autoFailed": "Device setup needs a retry. Check your connection or plugin folders.",
  "capability.engineMissing":
    "The Brisel Engine is not installed. Brisel looks for brisel-engine beside its own programs (/usr/lib/brisel for the package); Project Doctor, packaging and device capability need it.",
  "capability.eyebrow": "Privacy-safe device facts",
  "capability.title": "Device Capability",
  "capability.hero": "Publish only the setup facts needed for recipient compatibility.",
  "capability.pathsLocal": "Paths stay local",
  "capability.identityRequired": "Identity required",
  "capability.startPeople": "Start a session in People",
  "capability.openPeople": "Open People",
  "capability.thisDevice": "This device",
  "capability.publish": "Publish privacy-safe capability",
  "capability.capturePublish": "Capture & publish",
  "capability.refreshPublish": "Refresh & publish",
  "capability.restoring": "Restoring the latest publication…",
  "capability.restoreFailed": "Published state unavailable",
  "capability.publishStopped": "Publication stopped",
};

export const capabilityKorean: Record<string, string> = {
  "capability.autoScanning": "기본 플러그인 폴더를 검사하는 중…",
  "capability.autoPublishing": "기기 사양을 동기화하는 중…",
  "capability.autoFailed": "기기 설정을 다시 시도해야 합니다. 연결이나 플러그인 폴더를 확인하세요.",
  "capability.engineMissing":
    "Brisel Engine이 설치되어 있지 않습니다. Brisel은 자신의 프로그램 옆(패키지는 /usr/lib/brisel)에서 brisel-engine을 찾습니다. Project Doctor, 패키징, 기기 사양에 필요합니다.",
  "capability.eyebrow": "개인정보를 지키는 기기 정보",
  "capability.hero": "받는 사람의 호환성 확인에 필요한 설정 정보만 게시합니다.",
  "capability.pathsLocal": "경로는 이 기기에만 남습니다",
  "capability.identityRequired": "로그인이 필요합니다",
  "capability.startPeople": "People에서 세션을 시작하세요",
  "capability.openPeople": "People 열기",
  "capability.thisDevice": "이 기기",
  "capability.publish": "개인정보를 지키는 사양 게시",
  "capability.capturePublish": "캡처 후 게시",
  "capability.refreshPublish": "새로 고친 후 게시",
  "capability.restoring": "최근 게시 내용을 불러오는 중…",
  "capability.restoreFailed": "게시 상태를 불러올 수 없습니다",
  "capability.publishStopped": "게시가 중단되었습니다",
};
