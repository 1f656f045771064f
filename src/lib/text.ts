// Small text rules of the page: field checks, shortened texts, the key mask.

export const DOMAIN_REQUIRED = '❌ Domain URL is required.'
export const KEY_INVALID = '❌ Key is required and must be 10-30 characters.'

/** The validation banner's text for the two fields, or empty text when they pass. */
export function fieldProblem(domainUrl: string, key: string): string {
  if (domainUrl.trim() === '') return DOMAIN_REQUIRED
  if (key.trim() === '' || key.length < 10 || key.length > 30) return KEY_INVALID
  return ''
}

/** The first `limit` characters (code points), with "..." when there were more. */
export function clip(text: string, limit: number): string {
  const chars = Array.from(text)
  return chars.length > limit ? chars.slice(0, limit).join('') + '...' : text
}

/**
 * The key as the summary shows it: a few leading characters and "***". Short
 * keys show fewer, and the whole key never shows.
 */
export function maskKey(key: string): string {
  const chars = Array.from(key)
  let shown = 0
  if (chars.length >= 16) shown = 4
  else if (chars.length >= 10) shown = 3
  else if (chars.length >= 6) shown = 2
  else if (chars.length >= 3) shown = 1
  return chars.slice(0, shown).join('') + '***'
}

/** The operating system's name from the web view's platform or user agent. */
export function osNameFrom(platform: string, userAgent: string): string {
  const text = platform !== '' ? platform : userAgent
  if (text.includes('Win')) return 'Windows'
  if (text.includes('Mac')) return 'macOS'
  if (text.includes('Linux')) return 'Linux'
  return 'Unknown'
}

/**
 * What a failure shows when it carries no message of its own: the error text
 * itself (the backend rejects with plain text), the failure written as JSON
 * (so that a text shows inside double quotes), or a fixed text.
 */
export type WithoutMessage = 'itself' | 'json' | { fixed: string }

/** The text of a failure: its message when it has a non-empty one, else as `otherwise` says. */
export function errorToText(error: unknown, otherwise: WithoutMessage = 'itself'): string {
  if (typeof error === 'object' && error !== null && 'message' in error) {
    const message = (error as { message: unknown }).message
    if (typeof message === 'string' && message !== '') return message
  }
  if (otherwise === 'itself') return typeof error === 'string' ? error : String(error)
  if (otherwise === 'json') {
    try {
      const json = JSON.stringify(error)
      return json === undefined ? String(error) : json
    } catch {
      return String(error)
    }
  }
  return otherwise.fixed
}

/** A status line that reports a failure: every such text of the page starts with "❌". */
export function isErrorLine(text: string): boolean {
  return text.startsWith('❌')
}
