import { after, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { KEY, launchBrowser, openPage, printerList, savedConfig, startServer } from './harness.mjs'

let server
let chrome
before(async () => {
  server = await startServer()
  chrome = await launchBrowser()
})
after(async () => {
  await chrome?.close()
  await server?.close()
})

const DOMAIN_REQUIRED = '❌ Domain URL is required.'
const KEY_INVALID = '❌ Key is required and must be 10-30 characters.'

async function fill(p, domain, key) {
  await p.page.getByTestId('domain-input').fill(domain)
  await p.page.getByTestId('key-input').fill(key)
}

/** Answers the page's own connection test; records what it asked. */
async function routeConnectionTest(p, reply) {
  const seen = []
  await p.page.route('**/api/test-connection', async (route) => {
    seen.push({ url: route.request().url(), headers: route.request().headers() })
    if (reply.abort) await route.abort('connectionrefused')
    else await route.fulfill({ status: reply.status, contentType: 'application/json', body: reply.body })
  })
  return seen
}

describe('connection form', () => {
  test('field checks guard the test, the printer fetch and the start', async () => {
    const p = await openPage(chrome.browser, server)
    const cases = [
      ['', 'a'.repeat(10), DOMAIN_REQUIRED],
      [server.origin, '', KEY_INVALID],
      [server.origin, 'a'.repeat(9), KEY_INVALID],
      [server.origin, 'a'.repeat(31), KEY_INVALID],
      [server.origin, '          ', KEY_INVALID],
    ]
    for (const [domain, key, message] of cases) {
      for (const button of ['test-connection', 'refresh-printers', 'start-service']) {
        await fill(p, domain, key)
        await p.page.getByTestId(button).click()
        assert.equal(await p.text('validation-message'), message, `${button} with key length ${key.length}`)
      }
    }
    assert.equal((await p.calls('fetch_printers')).length, 0)
    assert.equal((await p.calls('set_polling_status')).length, 0)
    assert.equal(await p.page.getByTestId('connection-message').count(), 0)
    await p.screenshot('connection-validation')

    // 10 and 30 characters pass, and a passing check clears the banner.
    for (const key of ['b'.repeat(10), 'c'.repeat(30)]) {
      await fill(p, server.origin, 'x')
      await p.page.getByTestId('refresh-printers').click()
      assert.equal(await p.text('validation-message'), KEY_INVALID)
      await fill(p, server.origin, key)
      await p.page.getByTestId('refresh-printers').click()
      assert.equal(await p.page.getByTestId('validation-message').count(), 0)
    }
    await p.close()
  })

  test('connection test outcomes', async () => {
    const cases = [
      { name: 'success', reply: { status: 200, body: '{"ok":true}' }, message: '✅ Connection established successfully!' },
      { name: 'refused with JSON', reply: { status: 401, body: '{"error":"bad key"}' }, message: '❌ Connection failed' },
      {
        name: 'empty body',
        reply: { status: 200, body: '' },
        message: '❌ Connection failed: Unexpected end of JSON input',
      },
      { name: 'unreachable', reply: { abort: true }, message: '❌ Connection failed: Failed to fetch' },
    ]
    for (const { name, reply, message } of cases) {
      const p = await openPage(chrome.browser, server, {
        responses: { fetch_printers: printerList([]) },
      })
      const seen = await routeConnectionTest(p, reply)
      // A key with blanks around it passes the length check as typed and
      // goes out trimmed; the trailing "/" of the domain stays.
      await fill(p, server.origin + '/', ' k-12345678 ')
      await p.page.getByTestId('test-connection').click()
      await p.waitFor(
        async () => (await p.text('connection-message')) !== '🔄 Testing connection...',
        `outcome of ${name}`,
      )
      assert.equal(await p.text('connection-message'), message, name)
      assert.equal(seen[0].url, server.origin + '//api/test-connection', name)
      assert.equal(seen[0].headers['x-mirevale-key'], 'k-12345678', name)
      const fetches = await p.calls('fetch_printers')
      if (name === 'success') {
        await p.waitForCalls('fetch_printers')
        const [call] = await p.calls('fetch_printers')
        assert.deepEqual(call.args, { domainUrl: server.origin + '/', key: 'k-12345678' })
      } else {
        assert.equal(fetches.length, 0, name)
      }
      await p.close({ secrets: ['k-12345678'] })
    }
  })

  test('Enter submits through the form checks first', async () => {
    const p = await openPage(chrome.browser, server)
    const seen = await routeConnectionTest(p, { status: 200, body: '{}' })
    await fill(p, 'not a url', 'a'.repeat(12))
    await p.page.getByTestId('key-input').press('Enter')
    await p.advance(10)
    assert.equal(seen.length, 0)
    assert.equal(await p.page.getByTestId('connection-message').count(), 0)
    await p.page.getByTestId('domain-input').fill(server.origin)
    await p.page.getByTestId('key-input').press('Enter')
    await p.waitFor(async () => (await p.text('connection-message')) === '✅ Connection established successfully!', 'test')
    assert.equal(seen.length, 1)
    await p.close({ secrets: ['a'.repeat(12)] })
  })

  test('delayed saves: one per change, none while a field is empty', async () => {
    const p = await openPage(chrome.browser, server)
    await p.page.getByTestId('key-input').pressSequentially('abcdefghij')
    await p.advance(2000)
    assert.equal((await p.calls('save_config')).length, 0, 'no save while the domain is empty')

    await p.page.getByTestId('domain-input').fill(server.origin)
    await p.advance(999)
    assert.equal((await p.calls('save_config')).length, 0)
    await p.advance(1)
    await p.waitForCalls('save_config', 1)

    // Three keystrokes, three saves, each writing the values of the moment it
    // comes due.
    await p.page.getByTestId('key-input').press('End')
    await p.page.getByTestId('key-input').pressSequentially('klm')
    await p.advance(1000)
    const saves = await p.waitForCalls('save_config', 4)
    assert.equal(saves.length, 4)
    assert.deepEqual(
      saves.slice(1).map((s) => s.args.config.key),
      ['abcdefghijklm', 'abcdefghijklm', 'abcdefghijklm'],
    )
    assert.deepEqual(saves[3].args, {
      configPath: '/home/op/.config/mirevale-printer/config.json',
      config: {
        domainUrl: server.origin,
        key: 'abcdefghijklm',
        printerName: 'POS80',
        printerMappings: {},
        openDrawerAfterPrint: false,
        drawerPin: false,
      },
      // Nobody asked for it: it must not open the credential store's prompt.
      noPrompt: true,
    })

    // A save that comes due after the key was emptied does not run.
    await p.page.getByTestId('key-input').fill('abcdefghijklmn')
    await p.page.getByTestId('key-input').fill('')
    await p.advance(1500)
    assert.equal((await p.calls('save_config')).length, 4)

    // The drawer switch saves too, only while both fields are filled.
    await p.page.getByTestId('drawer-switch').check({ force: true })
    await p.advance(1500)
    assert.equal((await p.calls('save_config')).length, 4)
    await p.page.getByTestId('key-input').fill('abcdefghijklmn')
    await p.advance(1000)
    await p.waitForCalls('save_config', 5)
    await p.page.getByTestId('pin-1').check()
    await p.advance(1000)
    const last = (await p.waitForCalls('save_config', 6)).at(-1)
    assert.equal(last.args.config.openDrawerAfterPrint, true)
    assert.equal(last.args.config.drawerPin, true)
    await p.close({ secrets: ['abcdefghijklm'] })
  })

  test('a key typed and left at once is saved with the prompt allowed when the locked store turns it away', async () => {
    const locked = 'Could not save the key in the credential store: the keyring is locked'
    const waits =
      `🔒 ${locked}. The key is kept in this window only: it is saved when you leave the API Key field, ` +
      'test the connection or start printing.'
    const saving = `🔒 ${locked}. Waiting for the keyring to be unlocked to save the key.`
    const cases = [
      // The store's answer comes after the leave: the leave is remembered.
      { name: 'fast', typeThenWait: 0 },
      // The store's answer came before the leave (the case that always worked).
      { name: 'slow', typeThenWait: 1500 },
    ]
    for (const { name, typeThenWait } of cases) {
      const p = await openPage(chrome.browser, server, {
        responses: {
          get_config: { value: savedConfig(server.origin, { key: '', printerMappings: {} }) },
          save_config: { value: { success: true, keyError: locked } },
        },
      })
      await p.respond('save_config', { queue: [{ value: { success: true, keyError: locked } }, { hold: true }] })
      const field = p.page.getByTestId('key-input')
      await field.fill(KEY)
      await p.advance(typeThenWait)
      await field.press('Tab')
      // The leave waits 300 ms for a press elsewhere to land; the delayed save goes at 1000 ms.
      await p.advance(1000)
      const saves = await p.waitForCalls('save_config', 2)
      assert.equal(saves.length, 2, name)
      assert.equal(saves[0].args.noPrompt, true, name)
      assert.equal(saves[1].args.noPrompt, false, name)
      assert.equal(saves[1].args.config.key, KEY, name)
      // While that save waits at the prompt, the line says so.
      assert.equal(await p.text('key-store-message'), saving, name)
      await p.settle(saves[1].id, false, 'Could not save the key in the credential store: dismissed')
      await p.waitFor(async () => (await p.text('key-store-message')) === waits, `${name}: the rule again`)
      // One leave, one prompting save.
      await p.advance(3000)
      assert.equal((await p.calls('save_config')).filter((s) => s.args.noPrompt === false).length, 1, name)
      await p.close()
    }
  })

  test('leaving the field with the stored key asks for nothing: a later save at a locked store does not prompt', async () => {
    const locked = 'Could not save the key in the credential store: the keyring is locked'
    const p = await openPage(chrome.browser, server, {
      responses: { get_config: { value: savedConfig(server.origin, { printerMappings: {} }) } },
    })
    await p.advance(2000)
    const before = (await p.calls('save_config')).length
    await p.page.getByTestId('key-input').focus()
    await p.page.getByTestId('key-input').press('Tab')
    await p.advance(1000)
    await p.respond('save_config', { value: { success: true, keyError: locked } })
    await p.page.getByTestId('drawer-switch').check({ force: true })
    await p.advance(1000)
    await p.waitForCalls('save_config', before + 1)
    await p.waitFor(async () => (await p.page.getByTestId('key-store-message').count()) === 1, 'the store\'s cause')
    await p.advance(3000)
    const saves = (await p.calls('save_config')).slice(before)
    assert.deepEqual(saves.map((s) => s.args.noPrompt), [true])
    await p.close()
  })

  test('summary while polling, Configure and Done, URL cut at 30 characters', async () => {
    const thirty = 'http://127.0.0.1:1/' + 'a'.repeat(11)
    const cases = [
      [thirty, 'URL: ' + thirty],
      [thirty + 'b', 'URL: ' + thirty + '...'],
    ]
    for (const [domain, line] of cases) {
      const p = await openPage(chrome.browser, server, {
        responses: { get_config: { value: savedConfig(domain) } },
      })
      assert.equal(await p.text('summary-url'), line)
      const keyLine = await p.text('summary-key')
      assert.equal(keyLine, 'Key: secr***')
      assert.ok(!keyLine.includes(KEY))
      assert.equal(await p.page.getByTestId('connection-card').count(), 0)

      await p.page.getByTestId('connection-configure').click()
      assert.equal(await p.visible('connection-card'), true)
      assert.equal(await p.visible('connection-done'), true)
      // Stopping leaves the form open with "Done".
      await p.page.getByTestId('stop-service').click()
      assert.equal(await p.visible('connection-done'), true)
      await p.page.getByTestId('connection-done').click()
      assert.equal(await p.page.getByTestId('connection-done').count(), 0)
      assert.equal(await p.visible('connection-card'), true)
      await p.close()
    }
  })
})
