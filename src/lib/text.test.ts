import { describe, expect, it } from 'vitest'
import { clip, errorToText, fieldProblem, maskKey, osNameFrom } from './text'

const DOMAIN = '❌ Domain URL is required.'
const KEY = '❌ Key is required and must be 10-30 characters.'

describe('fieldProblem', () => {
  it.each([
    ['', 'abcdefghij', DOMAIN],
    ['   ', 'abcdefghij', DOMAIN],
    ['https://x', '', KEY],
    ['https://x', '          ', KEY],
    ['https://x', 'a'.repeat(9), KEY],
    ['https://x', 'a'.repeat(10), ''],
    ['https://x', 'a'.repeat(30), ''],
    ['https://x', 'a'.repeat(31), KEY],
    // The length counts the key as typed, blanks included.
    ['https://x', ' abcdefgh ', ''],
  ])('domain %j key %j', (domain, key, expected) => {
    expect(fieldProblem(domain, key)).toBe(expected)
  })
})

describe('clip', () => {
  it.each([
    ['a'.repeat(30), 30, 'a'.repeat(30)],
    ['a'.repeat(31), 30, 'a'.repeat(30) + '...'],
    ['b'.repeat(60), 60, 'b'.repeat(60)],
    ['b'.repeat(61), 60, 'b'.repeat(60) + '...'],
    ['', 60, ''],
  ])('%j at %i', (text, limit, expected) => {
    expect(clip(text, limit)).toBe(expected)
  })
})

describe('maskKey', () => {
  it.each([
    ['abcdefghijklmnopqrst', 'abcd***'],
    ['abcdefghij', 'abc***'],
    ['abcdefg', 'ab***'],
    ['abc', 'a***'],
    ['ab', '***'],
    ['', '***'],
  ])('%j', (key, expected) => {
    expect(maskKey(key)).toBe(expected)
  })

  it('never shows the whole key', () => {
    for (let length = 1; length <= 40; length++) {
      const key = 'k'.repeat(length - 1) + 'Z'
      expect(maskKey(key)).not.toContain('Z')
    }
  })
})

describe('osNameFrom', () => {
  it.each([
    ['Win32', '', 'Windows'],
    ['MacIntel', '', 'macOS'],
    ['Linux x86_64', '', 'Linux'],
    ['', 'Mozilla/5.0 (X11; Linux x86_64)', 'Linux'],
    ['', 'Mozilla/5.0 (Windows NT 10.0)', 'Windows'],
    ['FreeBSD', '', 'Unknown'],
    ['win32', '', 'Unknown'],
  ])('%j / %j', (platform, ua, expected) => {
    expect(osNameFrom(platform, ua)).toBe(expected)
  })
})

describe('error texts', () => {
  it.each([
    [new Error('boom'), 'boom'],
    ['abc', '"abc"'],
    [{ code: 1 }, '{"code":1}'],
  ])('as JSON without a message: %j', (error, expected) => {
    expect(errorToText(error, 'json')).toBe(expected)
  })

  it.each([
    [new Error('boom'), 'boom'],
    ['abc', 'abc'],
  ])('the text itself without a message: %j', (error, expected) => {
    expect(errorToText(error)).toBe(expected)
  })

  it.each([
    [new Error('boom'), 'boom'],
    ['abc', 'Failed'],
    [new Error(''), 'Failed'],
  ])('a fixed text without a message: %j', (error, expected) => {
    expect(errorToText(error, { fixed: 'Failed' })).toBe(expected)
  })
})
