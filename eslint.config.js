// The page's lint rules: the Vue plugin's and typescript-eslint's recommended
// sets, for the page's sources and for the scripts and tests around it.
import pluginVue from 'eslint-plugin-vue'
import globals from 'globals'
import tseslint from 'typescript-eslint'

export default tseslint.config(
  { ignores: ['dist/', 'dist-e2e-updates/', 'build*/', 'node_modules/', 'tests/artifacts/', 'backend/'] },
  ...tseslint.configs.recommended,
  ...pluginVue.configs['flat/recommended'],
  {
    files: ['**/*.vue'],
    languageOptions: { parserOptions: { parser: tseslint.parser } },
    rules: {
      // Layout only: the templates keep the wrapping of the project's formatter
      // (120 columns, attributes on one line while they fit). Their fixes would
      // also break lines inside inline elements such as `<strong>` and
      // `<span>{{ text }}</span>`, which puts visible blanks into texts that
      // must read exactly as they are.
      'vue/max-attributes-per-line': 'off',
      'vue/singleline-html-element-content-newline': 'off',
      'vue/html-closing-bracket-newline': 'off',
      'vue/html-indent': 'off',
    },
  },
  {
    files: ['src/**'],
    languageOptions: { globals: globals.browser },
  },
  {
    files: ['tests/**', 'scripts/**', '*.config.{js,ts}'],
    languageOptions: { globals: { ...globals.node, ...globals.browser } },
  },
)
